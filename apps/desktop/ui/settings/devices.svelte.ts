// The account's encryption devices in settings: the list, renaming and removal.
import type { DeviceRecord } from '../crypto/device-registry';
import { messageOf } from './accountRules';

export interface DeviceDependencies {
  listDevices(): Promise<DeviceRecord[]>;
  /** Renames a device; a blank label is stored as "Unnamed device". */
  renameDevice(id: string, label: string): Promise<DeviceRecord>;
  removeDevice(id: string): Promise<void>;
  currentDeviceId(): string | null;
}

export class DeviceList {
  devices = $state.raw<DeviceRecord[]>([]);
  currentId = $state<string | null>(null);
  error = $state('');
  busy = $state(false);
  /** The device whose label is being edited, and the text typed so far. */
  editingId = $state<string | null>(null);
  draft = $state('');

  #deps: DeviceDependencies;

  constructor(deps: DeviceDependencies) {
    this.#deps = deps;
  }

  async load(): Promise<void> {
    this.currentId = this.#deps.currentDeviceId();
    try {
      this.devices = await this.#deps.listDevices();
      this.error = '';
    } catch (error) {
      this.error = messageOf(error, 'Failed to load devices');
    }
  }

  /** After a recovery this device may have another id; the list is read again. */
  adoptCurrentDevice(id: string): Promise<void> {
    return this.load().then(() => void (this.currentId = id));
  }

  isCurrent(device: DeviceRecord): boolean {
    return device.id === this.currentId;
  }

  startRename(device: DeviceRecord): void {
    this.editingId = device.id;
    this.draft = device.device_label;
  }

  cancelRename(): void {
    this.editingId = null;
  }

  async saveRename(): Promise<void> {
    const id = this.editingId;
    if (!id || this.busy) return;
    await this.#operate('Failed to rename device', async () => {
      const renamed = await this.#deps.renameDevice(id, this.draft);
      this.devices = this.devices.map((device) => (device.id === id ? { ...device, ...renamed } : device));
      this.editingId = null;
    });
  }

  /** Removes a device the user confirmed; nothing else changes locally, even for this device. */
  async remove(id: string): Promise<void> {
    await this.#operate('Failed to remove device', async () => {
      await this.#deps.removeDevice(id);
      this.devices = this.devices.filter((device) => device.id !== id);
    });
  }

  async #operate(fallback: string, work: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.error = '';
    try {
      await work();
    } catch (error) {
      this.error = messageOf(error, fallback);
    } finally {
      this.busy = false;
    }
  }
}
