import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  isNotificationPermissionGranted,
  notificationsSupported,
  requestNotificationPermission,
  showMessageNotification,
} from './notifications';
import { installFakeHost, type FakeHost } from './testing/fakeHost';

// A Notification stand-in whose permission and construction the tests control.
function stubNotification(permission: NotificationPermission, requestAnswer: NotificationPermission = 'denied') {
  const shown: { title: string; body?: string }[] = [];
  const requestPermission = vi.fn(async () => requestAnswer);
  class FakeNotification {
    static permission = permission;
    static requestPermission = requestPermission;
    constructor(title: string, options: NotificationOptions = {}) {
      shown.push({ title, body: options.body });
    }
  }
  vi.stubGlobal('Notification', FakeNotification);
  return { shown, requestPermission };
}

function setWindowState(hidden: boolean, focused: boolean) {
  vi.spyOn(document, 'hidden', 'get').mockReturnValue(hidden);
  vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
}

describe('notification helpers', () => {
  let host: FakeHost;
  beforeEach(() => {
    host = installFakeHost({ 'plugin:notification|is_permission_granted': () => true });
  });
  afterEach(() => {
    host.uninstall();
    vi.unstubAllGlobals();
  });

  it('reports support by the presence of the Notification constructor', () => {
    vi.stubGlobal('Notification', undefined);
    expect(notificationsSupported()).toBe(false);
    stubNotification('granted');
    expect(notificationsSupported()).toBe(true);
  });

  it.each([
    ['granted', true, []],
    ['denied', false, []],
    ['default', true, ['plugin:notification|is_permission_granted']],
  ] as const)('permission %s reads as granted=%s', async (permission, granted, hostCalls) => {
    stubNotification(permission);
    await expect(isNotificationPermissionGranted()).resolves.toBe(granted);
    expect(host.calls.map((call) => call.command)).toEqual(hostCalls);
  });

  it('treats any failure of the host query as not granted', async () => {
    host.uninstall();
    host = installFakeHost();
    stubNotification('default');
    await expect(isNotificationPermissionGranted()).resolves.toBe(false);
    vi.stubGlobal('Notification', undefined);
    await expect(isNotificationPermissionGranted()).resolves.toBe(false);
    await expect(requestNotificationPermission()).resolves.toBe(false);
  });

  it('requests permission only when it is not granted yet', async () => {
    const granted = stubNotification('granted');
    await expect(requestNotificationPermission()).resolves.toBe(true);
    expect(granted.requestPermission).not.toHaveBeenCalled();

    host.uninstall();
    host = installFakeHost({ 'plugin:notification|is_permission_granted': () => false });
    const asked = stubNotification('default', 'granted');
    await expect(requestNotificationPermission()).resolves.toBe(true);
    expect(asked.requestPermission).toHaveBeenCalledOnce();

    stubNotification('default', 'denied').requestPermission.mockRejectedValue(new Error('no'));
    await expect(requestNotificationPermission()).resolves.toBe(false);
  });

  it.each([
    { hidden: true, focused: true, permission: 'granted', shows: true },
    { hidden: false, focused: false, permission: 'granted', shows: true },
    { hidden: false, focused: true, permission: 'granted', shows: false },
    { hidden: true, focused: false, permission: 'denied', shows: false },
  ] as const)('shows a message notification: %o', async ({ hidden, focused, permission, shows }) => {
    const stub = stubNotification(permission);
    setWindowState(hidden, focused);
    await showMessageNotification('alice', 'hello');
    expect(stub.shown).toEqual(shows ? [{ title: 'alice', body: 'hello' }] : []);
    expect(stub.requestPermission).not.toHaveBeenCalled();
  });

  it('never asks for permission and logs failures without throwing', async () => {
    const stub = stubNotification('default');
    host.uninstall();
    host = installFakeHost({ 'plugin:notification|is_permission_granted': () => false });
    setWindowState(true, false);
    await showMessageNotification('alice', 'hello');
    expect(stub.requestPermission).not.toHaveBeenCalled();
    expect(stub.shown).toEqual([]);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.stubGlobal(
      'Notification',
      class {
        static permission = 'granted';
        constructor() {
          throw new Error('no notification server');
        }
      },
    );
    await expect(showMessageNotification('alice', 'hello')).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      'Failed to show a new-message notification:',
      new Error('no notification server'),
    );
  });
});
