import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';

// The layers below the views: crypto/ (the protocol) and core/ (server address, requests, gateway,
// session). Everything above them (the feature folders and the shell that composes them) may import
// them, never the other way round, so they stay testable on their own and free of folder cycles.
const FEATURE_FOLDERS = ['shell', 'chat', 'conversations', 'calls', 'voice', 'rtc', 'servers', 'settings'];
const layerImports = {
  'no-restricted-imports': [
    'error',
    {
      patterns: [
        { group: ['*.svelte'], message: 'The layers below the views never import a view.' },
        {
          regex: `^(\\.\\./)+(${FEATURE_FOLDERS.join('|')})(/|$)`,
          message: 'crypto/ and core/ never import the feature folders or the shell above them.',
        },
      ],
    },
  ],
};

// No DOM in either layer: no document, window or dialog boxes (a state unit returns an outcome and
// the view shows it). core/ does use the browser platform itself (Web Storage, fetch, WebSocket,
// navigator.locks, reloading the page); it reaches those through globalThis and the small modules
// that wrap them (storage.ts, page.ts), and takes the window and document it listens to as
// arguments (connectivity.ts), so the rule below holds for it as well. Tests may use the DOM.
const DOM_NAMES = ['document', 'window', 'alert', 'confirm', 'prompt'];
const domFree = {
  'no-restricted-globals': [
    'error',
    ...DOM_NAMES.map((name) => ({ name, message: 'crypto/ and core/ never touch the DOM or show dialogs.' })),
  ],
  'no-restricted-properties': [
    'error',
    ...DOM_NAMES.map((property) => ({
      object: 'globalThis',
      property,
      message: 'crypto/ and core/ never touch the DOM or show dialogs.',
    })),
  ],
};

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...svelte.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  { files: ['crypto/**', 'core/**'], rules: layerImports },
  { files: ['crypto/**/*.ts', 'core/**/*.ts'], ignores: ['**/*.test.ts'], rules: domFree },
);
