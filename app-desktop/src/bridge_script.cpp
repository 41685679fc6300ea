/*
 * Builds the script that gives a page its window.lorvex bridge by filling the placeholders of one
 * shared core with a transport and a few settings. The window's transport posts each call as JSON
 * to the webkit message handler. When the reply names stored pieces, it fetches and parses them in
 * slices. The test host's transport makes HTTP POSTs and reads events from an EventSource. The
 * envelopes built here are what the core's settle turns into a value or a thrown string: ok with a
 * value, ok with stored pieces and record marks, or an error. Events reach the page through
 * deliver_event_script, which calls the core's window.__lorvexDeliver.
 */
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
// and the text is decoded and parsed a batch at a time (`sliceParser`), never joined
// whole, so that the page goes on between the batches: one parse of two hundred thousand
// comments, or one join of their text, holds it for longer than a frame may take. The
// batches are cut where the native side says records end ("records": the keys to the
// large array, the byte offset just after its '[' and those of the ',' after a record),
// never where the text seems to say so: any comment, title or path may spell "},{".
constexpr std::string_view kWindowTransport = R"JS({
    mediaBase: 'lxmedia://localhost/',
    // A parser of one JSON text given in parts (`push`). With `keys` (those that lead to
    // its large array of records from the top), `mark` says that the text given so far
    // ends at the next of the native side's marks: first just after the array's '[',
    // then each time at the ',' after a record. A batch of records between two marks is
    // parsed a step at a time (`step`, false once none is waiting), and the value comes at
    // the end (`end`), with the text after the last mark. Without `keys`, all of the text
    // is parsed at the end.
    sliceParser: function (keys) {
      var text = '';      // the text since the last mark
      var head = null;    // the text up to the array's '['
      var batches = [];   // texts of whole records not parsed yet
      var all = [];
      // The text after a record's mark begins with the ',' before the next record.
      var records = function (t) { return t.charCodeAt(0) === 44 ? t.slice(1) : t; };
      return {
        push: function (t) { text += t; },
        mark: function () {
          if (head === null) head = text;
          else batches.push(text);
          text = '';
        },
        step: function () {
          if (!batches.length) return false;
          var batch = JSON.parse('[' + records(batches.shift()) + ']');
          for (var j = 0; j < batch.length; j++) all.push(batch[j]);
          return true;
        },
        end: function () {
          if (!keys || head === null) return JSON.parse(text);
          var value = JSON.parse(head + records(text));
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
        var marked = r.records && Array.isArray(r.records.keys) ? r.records : null;
        var parser = self.sliceParser(marked && marked.keys);
        // The byte offsets of the marks, in order, and the next one's index.
        var marks = marked ? [marked.open].concat(marked.ends) : [];
        var nextMark = 0;
        var base = 0;  // where the piece being decoded starts in the whole text
        // One decoder across the pieces: a cut may fall inside a character, and a
        // U+FEFF at a later piece's start is text, not a byte order mark. At a mark,
        // which follows a '[' or a '}', it has given all of the text before it.
        var decoder = new TextDecoder('utf-8');
        var DECODE_BYTES = 262144;
        // The work runs in tasks of about SLICE_MS each: the page goes on between them.
        var SLICE_MS = 12;
        var since = performance.now();
        var breathe = function () {
          if (performance.now() - since < SLICE_MS) return Promise.resolve();
          return new Promise(function (resolve) { setTimeout(resolve, 0); }).then(function () { since = performance.now(); });
        };
        var parse = function () {
          return breathe().then(function () { return parser.step() ? parse() : null; });
        };
        // The last parse, and the caller's work on its value, each in a task of their own.
        var task = function (value) { return new Promise(function (resolve) { setTimeout(resolve, 0, value); }); };
        var decodeFrom = function (bytes, at) {
          if (at >= bytes.length) {
            base += bytes.length;
            return Promise.resolve();
          }
          var to = Math.min(bytes.length, at + DECODE_BYTES);
          if (nextMark < marks.length && marks[nextMark] - base < to) to = marks[nextMark] - base;
          parser.push(decoder.decode(bytes.subarray(at, to), { stream: true }));
          for (; nextMark < marks.length && marks[nextMark] - base === to; nextMark++) parser.mark();
          return parse().then(function () { return decodeFrom(bytes, to); });
        };
        var next = function (k) {
          if (k === names.length) {
            parser.push(decoder.decode());
            return parse().then(task).then(function () { return parser.end(); }).then(task);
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

// Test-host transport: invoke posts only the args to /invoke/<url-encoded name>, and every other
// op posts its whole body to /bridge/<op>. A success status becomes {ok:true,value} with the
// parsed body; any other status becomes {ok:false,error} with the body if it is a string, else its
// JSON text. Events come from one EventSource on /events: start creates it and watches the three
// drag-and-drop names. watch adds one listener per event name, and the core calls it the first
// time a page listens to that name.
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

// Replaces only the first occurrence of name, so a placeholder must not also be spelled earlier in
// the text, for instance inside a transport inserted before it. If name is absent, find gives npos
// and std::string::replace throws std::out_of_range.
std::string replaced(std::string text, std::string_view name, std::string_view value) {
  text.replace(text.find(name), name.size(), value);
  return text;
}

// Fills the core in the order TRANSPORT, TEST_HOOKS, DOUBLE_CLICK_MS, and the later searches also
// run over the inserted transport. A double_click_ms of 0 or below becomes the literal null, so
// doubleClickMs is null when the time is unknown; 500 becomes the number 500.
std::string with_transport(std::string_view transport, bool test_hooks, int double_click_ms = 0) {
  std::string script = replaced(std::string(kBridgeCore), "TRANSPORT", transport);
  script = replaced(std::move(script), "TEST_HOOKS", test_hooks ? "true" : "false");
  return replaced(std::move(script), "DOUBLE_CLICK_MS",
                  double_click_ms > 0 ? std::to_string(double_click_ms) : "null");
}

}  // namespace

// REPLY_PATH is filled with the prefix serialized as a JSON string, so the script gets a quoted,
// escaped string literal to which the fetch appends each piece name. automation switches on
// TEST_HOOKS, which adds lorvex.__test and the recording of page errors.
std::string window_bridge_script(bool automation, int double_click_ms) {
  const std::string transport = replaced(std::string(kWindowTransport), "REPLY_PATH",
                                         core::dump_json(nlohmann::json(std::string(kReplyPathPrefix))));
  return with_transport(transport, automation, double_click_ms);
}
// The test host always gets the test hooks and, through the default of 0, a null doubleClickMs.
std::string testhost_bridge_script() { return with_transport(kTesthostTransport, true); }

namespace {
// The text written before a value; its length, 19 bytes, is how far reply_envelope_ok_text shifts
// every record offset.
constexpr std::string_view kHead = R"({"ok":true,"value":)";
}  // namespace

// Written around the value's text, so that a large answer is not copied as a tree.
std::string reply_envelope_ok_text(std::string_view json_text) {
  std::string out;
  // One allocation for head, value and closing brace, so a large value's text is copied only once
  // here.
  out.reserve(kHead.size() + json_text.size() + 1);
  out += kHead;
  out += json_text;
  out += '}';
  return out;
}

// Serializes the tree once with core::dump_json, then wraps that text.
std::string reply_envelope_ok(const nlohmann::ordered_json& value) {
  return reply_envelope_ok_text(core::dump_json(value));
}

// Wraps the text and carries its record marks into the envelope; without records the text is only
// wrapped. The large array now sits under "value", so that key goes first in the path, and each
// offset moves by the head's length: a '[' at byte 10 of the value text gives open 29, and a ','
// at 40 gives an end of 59.
core::JsonText reply_envelope_ok_text(core::JsonText value) {
  core::JsonText out{reply_envelope_ok_text(value.text), std::move(value.records)};
  if (out.records) {
    out.records->keys.insert(out.records->keys.begin(), "value");
    out.records->open += kHead.size();
    for (auto& end : out.records->ends) end += kHead.size();
  }
  return out;
}

// Names the stored pieces in the order the window transport fetches and decodes them. Its marks
// are consumed in order as byte offsets into the pieces taken as one text, so open and each of
// ends must ascend and count bytes of that whole text.
std::string reply_envelope_stored(const std::vector<std::string>& names,
                                  const std::optional<core::JsonText::Records>& records) {
  nlohmann::ordered_json env;
  env["ok"] = true;
  env["stored"] = names;
  // The field names keys, open and ends are what the window transport reads. Without records the
  // key is left out, and the transport parses the whole text at the end.
  if (records) env["records"] = {{"keys", records->keys}, {"open", records->open}, {"ends", records->ends}};
  return core::dump_json(env);
}

// The page's settle throws this error as a string, so the promise of the bridge call is rejected
// with this text.
std::string reply_envelope_error(std::string_view text) {
  nlohmann::ordered_json env;
  env["ok"] = false;
  env["error"] = std::string(text);
  return core::dump_json(env);
}

// The call is guarded by window.__lorvexDeliver &&, so on a page where the bridge script has not
// yet run it does nothing and the event is lost. The exact names __drag-enter, __drag-leave and
// __drop go to the file-drop handlers, and any other name goes to the listeners of that name.
std::string deliver_event_script(std::string_view event, const nlohmann::json& payload) {
  // JSON text is a valid script expression, so names and payloads cannot break out.
  return "window.__lorvexDeliver && window.__lorvexDeliver(" +
         core::dump_json(nlohmann::json(std::string(event))) + ", " + core::dump_json(payload) +
         ");";
}

}  // namespace lorvex::desktop
