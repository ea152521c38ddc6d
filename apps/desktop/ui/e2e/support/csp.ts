// The Content-Security-Policy the desktop host sends with every page it serves (the host builds
// the same string in C++). End-to-end suites serve the built page under it, so a request the
// window would refuse fails here too. Loopback origins are allowed for a local server.
export const HOST_CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: https: blob: http://localhost:* http://127.0.0.1:* http://[::1]:*; " +
  "media-src 'self' blob:; " +
  "connect-src 'self' https: wss: http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:* " +
  'http://[::1]:* ws://[::1]:*; ' +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
