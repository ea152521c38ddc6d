import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';

// Protocol code (crypto and the pure protocol helpers) must stay free of views and the DOM so it
// can run and be tested anywhere: importing a view or touching document/window there is an error.
const viewFree = {
  'no-restricted-imports': [
    'error',
    { patterns: [{ group: ['*.svelte'], message: 'Protocol modules never import views.' }] },
  ],
  'no-restricted-globals': [
    'error',
    { name: 'document', message: 'Protocol modules never touch the DOM.' },
    { name: 'window', message: 'Use globalThis for platform facilities; never the DOM.' },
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
  { files: ['crypto/**/*.ts'], ignores: ['crypto/**/*.test.ts'], rules: viewFree },
);
