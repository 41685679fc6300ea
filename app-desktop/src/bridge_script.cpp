#include "lorvex/desktop/bridge_script.hpp"

#include "lorvex/core/json.hpp"
#include "lorvex/desktop/reply_store.hpp"

namespace lorvex::desktop {

namespace {

// Shared by both transports; TRANSPORT is an expression giving
// { call(op, body) -> Promise, mediaBase, start(deliver) }. TEST_HOOKS is true in
// automation mode: `lorvex.__test` then queues dialog answers, sends drop notifications
// and reads the recorded calls. DOUBLE_CLICK_MS is the desktop's double-click time, or
// null where it is not known.
constexpr std::string_view kBridgeCore = R"JS(
(function () {
  'use strict';
  if (window.lorvex) return;
  var transport = (TRANSPORT);
  var listeners = new Map();
  var drop = { enter: [], leave: [], drop: [] };
  function each(list, arg) {
    list.slice().forEach(function (fn) {
      try { fn(arg); } catch (e) { console.error(e); }
    });
  }
  function deliver(name, payload) {
    if (name === '__drag-enter') return each(drop.enter, payload);
    if (name === '__drag-leave') return each(drop.leave, payload);
    if (name === '__drop') return each(drop.drop, payload);
    var set = listeners.get(name);
    if (set) each(Array.from(set), payload);
  }
  function settle(envelope) {
    var r = typeof envelope === 'string' ? JSON.parse(envelope) : envelope;
    if (r && r.ok) return r.value === undefined ? null : r.value;
    throw String(r && r.error !== undefined ? r.error : 'bridge failure');
  }
  var bridge = {
    doubleClickMs: DOUBLE_CLICK_MS,
    invoke: function (cmd, args) {
      return transport.call('invoke', { name: String(cmd), args: args == null ? {} : args }).then(settle);
    },
    listen: function (event, handler) {
      var name = String(event);
      if (!listeners.has(name)) { listeners.set(name, new Set()); transport.watch(name); }
      listeners.get(name).add(handler);
      return function () { var s = listeners.get(name); if (s) s.delete(handler); };
    },
    mediaUrl: function (path, scheme) {
      if (scheme !== undefined && scheme !== 'lxmedia') throw new Error('unknown media scheme ' + scheme);
      return transport.mediaBase + encodeURIComponent(String(path));
    },
    // options: { directory, multiple, title, filters: [{ name, extensions: [...] }] }
    // -> a path, a list of paths (multiple), or null when cancelled.
    pick: function (options) { return transport.call('pick', options || {}).then(settle); },
    // options: { title, kind } -> true when confirmed.
    confirm: function (message, options) {
      var o = options || {};
      return transport.call('confirm', { message: String(message), title: o.title || '', kind: o.kind || 'warning' }).then(settle);
    },
    openUrl: function (url) { return transport.call('openUrl', { url: String(url) }).then(settle); },
    reveal: function (path) { return transport.call('reveal', { path: String(path) }).then(settle); },
    onFileDrop: function (handlers) {
      if (handlers.enter) drop.enter.push(handlers.enter);
      if (handlers.leave) drop.leave.push(handlers.leave);
      if (handlers.drop) drop.drop.push(handlers.drop);
    }
  };
  if (TEST_HOOKS) {
    // Script errors, unhandled rejections, console errors and policy violations of the
    // page, from its first script on, for the tests to check.
    var pageErrors = [];
    window.addEventListener('error', function (e) {
      if (e instanceof ErrorEvent) pageErrors.push('error: ' + e.message + ' at ' + e.filename + ':' + e.lineno);
    }, true);
    window.addEventListener('unhandledrejection', function (e) {
      pageErrors.push('unhandled rejection: ' + String(e.reason && e.reason.stack || e.reason));
    });
    document.addEventListener('securitypolicyviolation', function (e) {
      pageErrors.push('policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
    var consoleError = console.error;
    console.error = function () {
      pageErrors.push('console.error: ' + Array.prototype.map.call(arguments, String).join(' '));
      return consoleError.apply(console, arguments);
    };
    bridge.__test = Object.freeze({
      errors: function () { return pageErrors.slice(); },
      answer: function (answer) { return transport.call('testAnswer', { answer: answer === undefined ? null : answer }).then(settle); },
      drop: function (kind, paths) { return transport.call('testDrop', { kind: String(kind), paths: paths || [] }).then(settle); },
      calls: function () { return transport.call('testCalls', {}).then(settle); }
    });
  }
  Object.defineProperty(window, '__lorvexDeliver', { value: deliver });
  Object.defineProperty(window, 'lorvex', { value: Object.freeze(bridge) });
  transport.start(deliver);
})();
)JS";

// A large reply is kept on the native side in pieces, named by {"ok":true,"stored":
// [NAME, ...]}: the transport fetches them one after another from the page's own origin
// (REPLY_PATH and the name) and parses their bytes as one text, as they come. The window
// hands each over as a stream, instead of the whole text in one step on its main thread,
// and the text is decoded and parsed a slice at a time (`sliceParser`), never joined
// whole, so that the page goes on between the slices: one parse of two hundred thousand
// comments, or one join of their text, holds it for longer than a frame may take.
constexpr std::string_view kWindowTransport = R"JS({
    mediaBase: 'lxmedia://localhost/',
    // A parser of one JSON text given in parts (`push`), whose work is done a step at a
    // time (`step`, false once nothing more can be done before more text comes; with
    // `last`, once all of it has come, until what is left for `end` is a batch at most)
    // and ends with the value (`end`): a large array of records that comes first in the text
    // (a scan's entries, an entry's comments) is parsed a batch of records a step as its
    // text comes, cut where one record ends and the next begins ("},{"); a cut that does
    // not parse (one inside a text, or past the array's end) is not one, and the next is
    // tried. The rest of the text is parsed with the last records at the end. Any other
    // text is parsed whole at the end.
    sliceParser: function () {
      var BATCH_CHARS = 262144;
      var HEAD_MAX = 65536;
      var pending = '';   // the text not parsed yet (all of it while `head` is not known)
      var head = null;    // the text up to the array's opening bracket
      var keys = null;    // the keys that lead to the array from the top
      var whole = false;  // no such array, or no cut found in it: the rest parsed at the end
      var all = [];
      // Where the array of the first cut opens, and its keys from the top, from the text
      // before that cut; false while more text is needed.
      var findHead = function (last) {
        var first = pending.indexOf('},{');
        if (first < 0 || first > HEAD_MAX) {
          if (last || pending.length > HEAD_MAX + 2) whole = true;
          return whole;
        }
        var frames = [];
        for (var i = 0, inString = false, from = 0; i < first; i++) {
          var c = pending.charCodeAt(i);
          var top = frames[frames.length - 1];
          if (inString) {
            if (c === 92) i++;
            else if (c === 34) {
              inString = false;
              if (top && !top.array && top.expectKey) top.key = JSON.parse(pending.slice(from, i + 1));
            }
          } else if (c === 34) {
            inString = true;
            from = i;
          } else if (c === 123 || c === 91) {
            var path = !top ? [] : (top.path && !top.array ? top.path.concat([top.key]) : null);
            frames.push({ array: c === 91, path: path, key: null, expectKey: c === 123, open: i });
          } else if (c === 125 || c === 93) {
            frames.pop();
          } else if (c === 44 && top && !top.array) {
            top.expectKey = true;
          } else if (c === 58 && top) {
            top.expectKey = false;
          }
        }
        var record = frames[frames.length - 1];
        var held = frames[frames.length - 2];
        if (inString || !record || record.array || !held || !held.array || !held.path) {
          whole = true;
          return true;
        }
        keys = held.path;
        head = pending.slice(0, held.open + 1);
        pending = pending.slice(held.open + 1);
        return true;
      };
      return {
        push: function (text) { pending += text; },
        step: function (last) {
          if (head === null && !whole) findHead(false);
          if (whole || head === null) return false;
          var batch = last ? BATCH_CHARS / 2 : BATCH_CHARS;
          if (pending.length < 2 * batch) return false;
          var cut = pending.indexOf('},{', batch);
          for (var tries = 0; cut >= 0 && tries < 8; tries++) {
            var records;
            try {
              records = JSON.parse('[' + pending.slice(0, cut + 1) + ']');
            } catch (e) {
              cut = pending.indexOf('},{', cut + 3);
              continue;
            }
            for (var j = 0; j < records.length; j++) all.push(records[j]);
            pending = pending.slice(cut + 2);
            return true;
          }
          if (cut >= 0) whole = true;  // eight cuts inside texts: the rest in one piece
          return false;
        },
        end: function () {
          if (head === null && !whole) findHead(true);
          if (head === null) return JSON.parse(pending);
          var value = JSON.parse(head + pending);
          var owner = keys.slice(0, -1).reduce(function (v, key) { return v[key]; }, value);
          var last = keys.length ? owner[keys[keys.length - 1]] : value;
          for (var j = 0; j < last.length; j++) all.push(last[j]);
          if (!keys.length) return all;
          owner[keys[keys.length - 1]] = all;
          return value;
        }
      };
    },
    call: function (op, body) {
      var self = this;
      body.op = op;
      return window.webkit.messageHandlers.lorvex.postMessage(JSON.stringify(body)).then(function (text) {
        var r = JSON.parse(text);
        if (!r || !Array.isArray(r.stored)) return r;
        var names = r.stored;
        var parser = self.sliceParser();
        // One decoder across the pieces: a cut may fall inside a character, and a
        // U+FEFF at a later piece's start is text, not a byte order mark.
        var decoder = new TextDecoder('utf-8');
        var DECODE_BYTES = 262144;
        // The work runs in tasks of about SLICE_MS each: the page goes on between them.
        var SLICE_MS = 12;
        var since = performance.now();
        var breathe = function () {
          if (performance.now() - since < SLICE_MS) return Promise.resolve();
          return new Promise(function (resolve) { setTimeout(resolve, 0); }).then(function () { since = performance.now(); });
        };
        var parse = function (last) {
          return breathe().then(function () { return parser.step(last) ? parse(last) : null; });
        };
        // The last parse, and the caller's work on its value, each in a task of its own.
        var task = function (value) { return new Promise(function (resolve) { setTimeout(resolve, 0, value); }); };
        var decodeFrom = function (bytes, at) {
          if (at >= bytes.length) return Promise.resolve();
          parser.push(decoder.decode(bytes.subarray(at, at + DECODE_BYTES), { stream: true }));
          return parse().then(function () { return decodeFrom(bytes, at + DECODE_BYTES); });
        };
        var next = function (k) {
          if (k === names.length) {
            parser.push(decoder.decode());
            return parse(true).then(task).then(function () { return parser.end(); }).then(task);
          }
          return fetch(REPLY_PATH + names[k], { cache: 'no-store' }).then(function (response) {
            if (!response.ok) throw { status: response.status };
            return response.arrayBuffer();
          }).then(function (piece) {
            since = performance.now();
            return decodeFrom(new Uint8Array(piece), 0);
          }).then(function () { return next(k + 1); });
        };
        // The user reads this text: the engine's own (English) is left out.
        return next(0).catch(function (e) {
          var status = e && typeof e.status === 'number' ? '（HTTP ' + e.status + '）' : '';
          return { ok: false, error: '结果未能完整取回' + status + '，请重试' };
        });
      });
    },
    watch: function () {},
    start: function () {}
  })JS";

constexpr std::string_view kTesthostTransport = R"JS({
    mediaBase: '/lxmedia/',
    source: null,
    deliver: null,
    call: function (op, body) {
      var url = op === 'invoke' ? '/invoke/' + encodeURIComponent(body.name) : '/bridge/' + op;
      var payload = op === 'invoke' ? body.args : body;
      return fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(payload)
      }).then(function (r) {
        return r.json().then(function (v) {
          return r.ok ? { ok: true, value: v } : { ok: false, error: typeof v === 'string' ? v : JSON.stringify(v) };
        });
      });
    },
    watch: function (name) {
      var self = this;
      this.source.addEventListener(name, function (e) { self.deliver(name, JSON.parse(e.data)); });
    },
    start: function (deliver) {
      this.deliver = deliver;
      this.source = new EventSource('/events');
      ['__drag-enter', '__drag-leave', '__drop'].forEach(this.watch, this);
    }
  })JS";

std::string replaced(std::string text, std::string_view name, std::string_view value) {
  text.replace(text.find(name), name.size(), value);
  return text;
}

std::string with_transport(std::string_view transport, bool test_hooks, int double_click_ms = 0) {
  std::string script = replaced(std::string(kBridgeCore), "TRANSPORT", transport);
  script = replaced(std::move(script), "TEST_HOOKS", test_hooks ? "true" : "false");
  return replaced(std::move(script), "DOUBLE_CLICK_MS",
                  double_click_ms > 0 ? std::to_string(double_click_ms) : "null");
}

}  // namespace

std::string window_bridge_script(bool automation, int double_click_ms) {
  const std::string transport = replaced(std::string(kWindowTransport), "REPLY_PATH",
                                         core::dump_json(nlohmann::json(std::string(kReplyPathPrefix))));
  return with_transport(transport, automation, double_click_ms);
}
std::string testhost_bridge_script() { return with_transport(kTesthostTransport, true); }

// Written around the value's text, so that a large answer is not copied as a tree.
std::string reply_envelope_ok_text(std::string_view json_text) {
  constexpr std::string_view kHead = R"({"ok":true,"value":)";
  std::string out;
  out.reserve(kHead.size() + json_text.size() + 1);
  out += kHead;
  out += json_text;
  out += '}';
  return out;
}

std::string reply_envelope_ok(const nlohmann::ordered_json& value) {
  return reply_envelope_ok_text(core::dump_json(value));
}

std::string reply_envelope_stored(const std::vector<std::string>& names) {
  nlohmann::ordered_json env;
  env["ok"] = true;
  env["stored"] = names;
  return core::dump_json(env);
}

std::string reply_envelope_error(std::string_view text) {
  nlohmann::ordered_json env;
  env["ok"] = false;
  env["error"] = std::string(text);
  return core::dump_json(env);
}

std::string deliver_event_script(std::string_view event, const nlohmann::json& payload) {
  // JSON text is a valid script expression, so names and payloads cannot break out.
  return "window.__lorvexDeliver && window.__lorvexDeliver(" +
         core::dump_json(nlohmann::json(std::string(event))) + ", " + core::dump_json(payload) +
         ");";
}

}  // namespace lorvex::desktop
