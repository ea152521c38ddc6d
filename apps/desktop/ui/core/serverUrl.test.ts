import { beforeEach, describe, expect, it } from 'vitest';
import { getGatewayBaseUrl, getServerUrl, resolveServerUrl, setServerUrl } from './serverUrl';

const KEY = 'tesmora_server_url';

beforeEach(() => localStorage.clear());

describe('setServerUrl', () => {
  it.each([
    ['chat.example.org', 'Enter a full address, like https://chat.example.org'],
    ['', 'Enter a full address, like https://chat.example.org'],
    ['chat.example.org:3001', 'The server address must start with http:// or https://'],
    ['localhost:3001', 'The server address must start with http:// or https://'],
    ['ftp://files.example.org', 'The server address must start with http:// or https://'],
  ])('refuses %j without storing anything', (input, message) => {
    expect(() => setServerUrl(input)).toThrow(message);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it.each([
    ['  https://Chat.Example.org:8443/some/path?q=1#frag  ', 'https://chat.example.org:8443'],
    ['http://127.0.0.1:4000/', 'http://127.0.0.1:4000'],
    ['https://chat.example.org:443', 'https://chat.example.org'],
  ])('stores only the origin of %j', (input, origin) => {
    expect(setServerUrl(input)).toBe(origin);
    expect(localStorage.getItem(KEY)).toBe(origin);
    expect(getServerUrl()).toBe(origin);
  });

  it('removes the key when the default address is entered', () => {
    setServerUrl('https://chat.example.org');
    expect(setServerUrl('http://localhost:3001/')).toBe('http://localhost:3001');
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(getServerUrl()).toBe('http://localhost:3001');
  });
});

describe('gateway base address', () => {
  it.each([
    ['http://localhost:3001', 'ws://localhost:3001'],
    ['https://chat.example.org', 'wss://chat.example.org'],
    ['HTTPS://CHAT.EXAMPLE.ORG', 'wsS://CHAT.EXAMPLE.ORG'], // schemes are case-insensitive
  ])('%s → %s', (stored, expected) => {
    localStorage.setItem(KEY, stored);
    expect(getGatewayBaseUrl()).toBe(expected);
  });
});

describe('resolveServerUrl', () => {
  beforeEach(() => localStorage.setItem(KEY, 'https://chat.example.org'));
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['/files/a.png', 'https://chat.example.org/files/a.png'],
    ['blob:https://app.local/1234', 'blob:https://app.local/1234'],
    ['HTTPS://cdn.example.org/a.png', 'HTTPS://cdn.example.org/a.png'],
    ['http://localhost:3001/a.png', 'http://localhost:3001/a.png'],
  ])('%j → %j', (path, expected) => {
    expect(resolveServerUrl(path)).toBe(expected);
  });
});
