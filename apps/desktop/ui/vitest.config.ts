import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// Unit tests live beside the code they test (*.test.ts); end-to-end suites live in e2e/ and run
// through vitest.e2e.config.ts.
export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  test: {
    include: ['{core,crypto,shell,chat,conversations,calls,servers,settings,host,rtc,voice}/**/*.test.ts', '*.test.ts'],
    environment: 'jsdom',
    restoreMocks: true,
  },
});
