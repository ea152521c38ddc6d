// Test helpers: signed-token look-alikes whose payload the client can read.

function base64Url(text: string): string {
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** A token whose payload is the given JSON text (the signature part is never checked here). */
export function tokenWithPayload(payload: string, signature = 'sig'): string {
  return `${base64Url('{"alg":"HS256","typ":"JWT"}')}.${base64Url(payload)}.${signature}`;
}

/** A token expiring `secondsFromNow` seconds after `now`. */
export function tokenExpiringIn(secondsFromNow: number, now = Date.now(), signature = 'sig'): string {
  return tokenWithPayload(JSON.stringify({ sub: 'u1', exp: Math.floor(now / 1000) + secondsFromNow }), signature);
}

export function jsonResponse(status: number, body?: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
  });
}
