// The page's end of the command bridge, injected before the page's own scripts.
// A call posts {"cmd", "args", "options"} as JSON text to the host's "tesmora" message handler, which
// answers {"ok": result} or {"err": message}; "err" becomes a rejected promise. The host pushes events
// by calling deliver({event, payload}); the page's event helper takes them through setEventSink.
(() => {
  'use strict';
  const channel = globalThis.webkit?.messageHandlers?.tesmora;
  if (!channel) return;

  class HostCommandError extends Error {
    constructor(message) {
      super(message);
      this.name = 'HostCommandError';
    }
  }

  let eventSink = null;

  const host = Object.freeze({
    async invoke(cmd, args = {}, options = {}) {
      const reply = JSON.parse(await channel.postMessage(JSON.stringify({ cmd, args, options })));
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw new HostCommandError(reply.err);
      return reply.ok;
    },
    setEventSink(sink) {
      eventSink = typeof sink === 'function' ? sink : null;
    },
    deliver(envelope) {
      if (eventSink) eventSink(envelope.event, envelope.payload);
    },
  });
  Object.defineProperty(globalThis, '__TESMORA_HOST__', { value: host, enumerable: false });
})();
