// The page's bridge to the back end, present before any page script runs.
//   __reelbinder.invoke(name, args)            -> Promise (JSON answer)
//   __reelbinder.invokeRaw(name, bytes, hdrs)  -> Promise (raw-body commands)
//   __reelbinder.service(name, args)           -> Promise (built-in services)
//   __reelbinder.listen(event, fn)             -> unlisten function
//   __reelbinder.assetUrl(path)                -> URL of a local file
(function () {
  "use strict";
  if (window.__reelbinder) return;
  const listeners = new Map();

  async function call(name, body, headers) {
    const response = await fetch("rb-ipc://localhost/" + encodeURIComponent(name), {
      method: "POST",
      body: body,
      headers: headers,
    });
    const text = await response.text();
    const value = text === "" ? null : JSON.parse(text);
    if (!response.ok) throw value;
    return value;
  }

  function invoke(name, args) {
    return call(name, JSON.stringify(args === undefined ? {} : args), {
      "Content-Type": "application/json",
    });
  }

  function invokeRaw(name, bytes, headers) {
    const all = Object.assign({}, headers || {});
    all["Content-Type"] = "application/octet-stream";
    return call(name, bytes, all);
  }

  function service(name, args) {
    return invoke("plugin:" + name, args);
  }

  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return function unlisten() {
      const set = listeners.get(event);
      if (set) set.delete(fn);
    };
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try {
        fn({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function assetUrl(path) {
    return "rb-asset://localhost/" + encodeURIComponent(path);
  }

  Object.defineProperty(window, "__reelbinder", {
    value: Object.freeze({ invoke, invokeRaw, service, listen, emit, assetUrl }),
    writable: false,
    configurable: false,
  });
})();
