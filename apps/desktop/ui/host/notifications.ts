// New-message notifications. The host replaces the page's Notification API with one backed by desktop
// notifications, so these helpers use the standard API and ask the host only when it is undecided.
import { invokeHostCommand } from './bridge';

export function notificationsSupported(): boolean {
  return typeof globalThis.Notification === 'function';
}

export async function isNotificationPermissionGranted(): Promise<boolean> {
  if (!notificationsSupported()) return false;
  try {
    const permission = Notification.permission;
    if (permission !== 'default') return permission === 'granted';
    return (await invokeHostCommand<boolean>('plugin:notification|is_permission_granted')) === true;
  } catch {
    return false;
  }
}

export async function requestNotificationPermission(): Promise<boolean> {
  if (!notificationsSupported()) return false;
  try {
    if (await isNotificationPermissionGranted()) return true;
    return (await Notification.requestPermission()) === 'granted';
  } catch {
    return false;
  }
}

/** Shows a notification only while the user is not looking at the window; never asks for permission. */
export async function showMessageNotification(title: string, body: string): Promise<void> {
  try {
    if (!notificationsSupported()) return;
    const inBackground = document.hidden || !document.hasFocus();
    if (!inBackground || !(await isNotificationPermissionGranted())) return;
    new Notification(title, { body });
  } catch (error) {
    console.warn('Failed to show a new-message notification:', error);
  }
}
