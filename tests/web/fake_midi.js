// A stand-in for the browser's Web MIDI, installed before the page's own
// scripts (Page.addScriptToEvaluateOnNewDocument). Its ports reach the
// simulated device that the page's program carries for this purpose
// (tools/web/device_link.cpp): what the page sends goes to the device, the
// device's answers come back as MIDI message events, cut into 256-byte
// pieces as some browsers deliver long SysEx.
//
// The test sets window.q4mFakeMidi first:
//   access: "granted" (default), "refused" (the user said no to SysEx) or
//           "missing" (a browser without Web MIDI)
//   device: the device's options ("--sim-drop 0.1 --sim-wire-rate 48"), or
//           null for no device at all (only another port)
//   pieces: the size of the pieces answers arrive in (0: whole)
//   through: whether a "Midi Through Port-0" is there besides (default true)
// and reads back window.q4mFakeMidi.sent / .received (message counts) and
// flashDifference() (-1: the device's flash is exactly what the update writes).
(function () {
  'use strict';
  const config = Object.assign({access: 'granted', device: '', pieces: 256, through: true},
                               window.q4mFakeMidi || {});
  window.q4mFakeMidi = config;
  config.sent = 0;
  config.received = 0;

  if (config.access === 'missing') {
    delete Navigator.prototype.requestMIDIAccess;
    delete navigator.requestMIDIAccess;
    return;
  }

  class FakePort extends EventTarget {
    constructor(type, name, access) {
      super();
      this.type = type;
      this.name = name;
      this.id = type + ':' + name;
      this.manufacturer = 'Test';
      this.version = '1';
      this.state = 'connected';
      this.connection = 'closed';
      this.access = access;
    }
    open() { this.connection = 'open'; return Promise.resolve(this); }
    close() { this.connection = 'closed'; return Promise.resolve(this); }
  }

  class FakeInput extends FakePort {
    constructor(name, access) { super('input', name, access); this._handler = null; }
    get onmidimessage() { return this._handler; }
    set onmidimessage(handler) { this._handler = handler; if (handler) this.connection = 'open'; }
    deliver(bytes) {
      const event = new Event('midimessage');
      event.data = bytes;
      event.receivedTime = performance.now();
      if (this._handler) this._handler(event);
      this.dispatchEvent(event);
    }
  }

  // The program's memory (64 MB from the start: it does not grow in these runs).
  function heap() { return Module.HEAPU8; }

  let started = false;
  function startDevice() {
    if (started) return;
    started = true;
    const text = new TextEncoder().encode(config.device + '\0');
    const pointer = Module._malloc(text.length);
    heap().set(text, pointer);
    const why = Module._q4m_devsim_start(pointer);
    Module._free(pointer);
    if (why) {
      const bytes = heap();
      let end = why;
      while (bytes[end]) ++end;
      config.error = new TextDecoder().decode(bytes.slice(why, end));
      Module._free(why);
      console.error('simulated device: ' + config.error);
    }
  }

  class FakeOutput extends FakePort {
    constructor(name, access, device) { super('output', name, access); this.device = device; }
    send(data) {
      if (this.state === 'disconnected') throw new DOMException('The port is gone.', 'InvalidStateError');
      const bytes = Uint8Array.from(data);
      if (bytes[0] === 0xF0 && !this.access.sysexEnabled)
        throw new DOMException('SysEx is not allowed.', 'InvalidAccessError');
      if (!this.device) return;
      ++config.sent;
      startDevice();
      const pointer = Module._malloc(bytes.length);
      heap().set(bytes, pointer);
      Module._q4m_devsim_send(pointer, bytes.length);
      Module._free(pointer);
    }
  }

  class FakeAccess extends EventTarget {
    constructor() {
      super();
      this.sysexEnabled = true;
      this.inputs = new Map();
      this.outputs = new Map();
      this.onstatechange = null;
    }
    add(port) {
      (port.type === 'input' ? this.inputs : this.outputs).set(port.id, port);
    }
    // A port appears or goes, as when a device is plugged in or pulled.
    change(port, state) {
      port.state = state;
      const event = new Event('statechange');
      event.port = port;
      if (this.onstatechange) this.onstatechange(event);
      this.dispatchEvent(event);
    }
  }

  const access = new FakeAccess();
  if (config.through) {
    access.add(new FakeInput('Midi Through Port-0', access));
    access.add(new FakeOutput('Midi Through Port-0', access, false));
  }
  if (config.device !== null) {
    const input = new FakeInput('VEXA Q Series', access);
    access.add(input);
    access.add(new FakeOutput('VEXA Q Series', access, true));
    // The device's answers (device_link.cpp), in pieces.
    Object.defineProperty(window, 'Module', {
      configurable: true,
      get() { return this._q4mModule; },
      set(module) { module.deviceReply = reply; this._q4mModule = module; },
    });
    function reply(bytes) {
      ++config.received;
      const size = config.pieces > 0 ? config.pieces : bytes.length;
      for (let at = 0; at < bytes.length; at += size) input.deliver(bytes.slice(at, at + size));
    }
  }
  config.midiAccess = access;
  // Starts the device now rather than at the page's first message (its
  // threads are then running before a timed run starts).
  config.start = startDevice;
  // Pulls the device's cable: both its ports go.
  config.unplug = function () {
    access.inputs.forEach(function (port) { if (port.name === 'VEXA Q Series') access.change(port, 'disconnected'); });
    access.outputs.forEach(function (port) { if (port.name === 'VEXA Q Series') access.change(port, 'disconnected'); });
  };
  config.flashDifference = function () { return Module._q4m_devsim_flash_difference(); };

  navigator.requestMIDIAccess = function (options) {
    if (config.access === 'refused' && options && options.sysex)
      return Promise.reject(new DOMException('Permission denied.', 'NotAllowedError'));
    access.sysexEnabled = !!(options && options.sysex);
    return Promise.resolve(access);
  };
})();
