import { defineConfig } from 'vitest/config';

// End-to-end suites drive real Chromium, the real host window and the reference server; each file
// starts what it needs. One file at a time: the machine is small and the suites are heavy.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
