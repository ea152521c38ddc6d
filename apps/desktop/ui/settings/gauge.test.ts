import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import GaugeWidget from './GaugeWidget.svelte';
import { compactLabel, megabytes, pushSample, sparklineCaption, sparklinePoints, type GaugeStats } from './gauge';
import { GaugeMonitor } from './gaugeMonitor.svelte';

const MiB = 1048576;

function stats(appMiB: number, fields: Partial<GaugeStats> = {}): GaugeStats {
  return {
    app_memory_bytes: appMiB * MiB,
    app_cpu_percent: 2.25,
    total_memory_bytes: appMiB * MiB,
    total_cpu_percent: 2.25,
    process_count: 1,
    other_processes: [],
    ...fields,
  };
}

describe('gauge texts', () => {
  it.each([
    [null, null, '[ measuring... ]'],
    [181.6, 3.04, '[ 182 MB | 3.0% CPU ]'],
    [64, null, '[ 64 MB | 0.0% CPU ]'],
  ])('compact label for %j MiB and %j%% CPU is %j', (mib, cpu, label) => {
    expect(compactLabel(mib, cpu)).toBe(label);
  });

  it.each([
    [null, '--'],
    [12.34, '12.3 MB'],
  ])('memory %j reads %j', (mib, text) => expect(megabytes(mib)).toBe(text));

  it.each([
    [2, 'last 2 samples (~3s)'],
    [3, 'last 3 samples (~5s)'],
    [30, 'last 30 samples (~45s)'],
  ])('caption for %i samples', (n, text) => expect(sparklineCaption(n)).toBe(text));

  it('keeps the last thirty samples, oldest first', () => {
    let history: number[] = [];
    for (let i = 1; i <= 32; i += 1) history = pushSample(history, i);
    expect(history).toHaveLength(30);
    expect(history[0]).toBe(3);
    expect(history[29]).toBe(32);
  });
});

describe('sparkline geometry', () => {
  it.each([
    [[], null],
    [[5], null],
    [[10, 20], '0.0,24.0 100.0,0.0'],
    [[10, 20, 15], '0.0,24.0 50.0,0.0 100.0,12.0'],
    // Identical values: the range falls back to 1, a flat line at the bottom.
    [[7, 7, 7], '0.0,24.0 50.0,24.0 100.0,24.0'],
    [[1, 4, 2, 3], '0.0,24.0 33.3,0.0 66.7,16.0 100.0,8.0'],
  ])('samples %j draw %j', (samples, points) => expect(sparklinePoints(samples)).toBe(points));
});

describe('polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('reads at once, then every 1500 ms, and stops when told', async () => {
    const read = vi.fn(async () => stats(100));
    const monitor = new GaugeMonitor(read);
    monitor.start();
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1499);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(read).toHaveBeenCalledTimes(4);
    expect(monitor.history).toEqual([100, 100, 100, 100]);
    monitor.stop();
    await vi.advanceTimersByTimeAsync(15000);
    expect(read).toHaveBeenCalledTimes(4);
  });

  it('one failed reading hides the gauge for good and no further reading is made', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const read = vi
      .fn()
      .mockResolvedValueOnce(stats(50))
      .mockRejectedValueOnce(new Error('gauge state lock was poisoned'));
    read.mockResolvedValue(stats(60));
    const monitor = new GaugeMonitor(read);
    monitor.start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(monitor.failed).toBe(true);
    expect(error).toHaveBeenCalledWith('Tesmora Gauge: failed to read system stats', expect.any(Error));
    await vi.advanceTimersByTimeAsync(15000);
    expect(read).toHaveBeenCalledTimes(2);
    monitor.start();
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('the widget stops polling when it is unmounted', async () => {
    const read = vi.fn(async () => stats(80));
    const view = render(GaugeWidget, { read });
    await vi.advanceTimersByTimeAsync(3000);
    expect(read).toHaveBeenCalledTimes(3);
    view.unmount();
    await vi.advanceTimersByTimeAsync(15000);
    expect(read).toHaveBeenCalledTimes(3);
  });
});

describe('gauge widget', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows "measuring" until the first answer, then the figures; the sparkline from the second answer on', async () => {
    let answer!: (value: GaugeStats) => void;
    const read = vi
      .fn<() => Promise<GaugeStats>>()
      .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
      .mockResolvedValue(stats(120, { app_cpu_percent: 1.26 }));
    const { container } = render(GaugeWidget, { read });
    const button = screen.getByRole('button', { name: '[ measuring... ]' });
    expect(button.title).toBe('Tesmora Gauge -- click for details');
    await fireEvent.click(button);
    expect(screen.getAllByText('--')).toHaveLength(3);

    answer(stats(100, { app_cpu_percent: 0.5 }));
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(screen.getByRole('button').textContent).toBe('[ 100 MB | 0.5% CPU ]');
    expect(container.querySelector('polyline')).toBeNull();

    await vi.advanceTimersByTimeAsync(1500);
    expect(screen.getByRole('button').textContent).toBe('[ 120 MB | 1.3% CPU ]');
    expect(container.querySelector('polyline')?.getAttribute('points')).toBe('0.0,24.0 100.0,0.0');
    expect(screen.getByText('last 2 samples (~3s)')).toBeTruthy();
    expect(screen.getByText('No other processes tied to this app right now.')).toBeTruthy();
  });

  it('lists the process groups in the order given, with totals', async () => {
    const read = vi.fn(async () =>
      stats(100, {
        total_memory_bytes: 400 * MiB,
        total_cpu_percent: 7.5,
        process_count: 4,
        other_processes: [
          { name: 'WebKitWebProcess', process_count: 2, memory_bytes: 250 * MiB },
          { name: 'WebKitNetworkProcess', process_count: 1, memory_bytes: 50 * MiB },
        ],
      }),
    );
    const { container } = render(GaugeWidget, { read });
    await vi.advanceTimersByTimeAsync(0);
    await fireEvent.click(screen.getByRole('button'));
    const rows = [...container.querySelectorAll('.groups li')].map((row) => row.textContent);
    expect(rows).toEqual(['WebKitWebProcess (2)250.0 MB', 'WebKitNetworkProcess (1)50.0 MB']);
    expect(screen.getByText('400.0 MB')).toBeTruthy();
    expect(screen.getByText('7.5%')).toBeTruthy();
    expect(screen.getByText('4')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button'));
    expect(container.querySelector('.panel')).toBeNull();
  });

  it('renders nothing after a failed reading', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { container } = render(GaugeWidget, {
      read: async () => Promise.reject(new Error('failed to init process table')),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(container.querySelector('.gauge')).toBeNull();
  });
});
