// The main thread's side of the Web MIDI service (webmidi_service.cpp). Every
// function here runs on the page's main thread, where Web MIDI lives: called
// from the program's threads, emscripten carries the call over and waits.
//
// Result codes (webmidi_service.cpp reads them): 0 done, 1 no such port,
// 2 the port is gone, 3 refused by the browser, 4 the message is not valid MIDI,
// 5 this side failed (said on the console): never a hang of the caller.
mergeInto(LibraryManager.library, {
  $Q4MWebMidi: {
    lists: [[], []],   // the last listed ports per direction: 0 in, 1 out
    open: null,        // handle -> {port, input, gone}, made on first use
    table: function() {
      // (A Map written here would be emptied when the library is built.)
      if (!Q4MWebMidi.open) Q4MWebMidi.open = new Map();
      return Q4MWebMidi.open;
    },
    watching: false,
    attached: null,    // the MIDIAccess whose statechange we listen to
    access: function() {
      const access = Module['midiAccess'] || null;
      if (access && Q4MWebMidi.attached !== access) {
        Q4MWebMidi.attached = access;
        access.addEventListener('statechange', Q4MWebMidi.stateChanged);
      }
      return access;
    },
    stateChanged: function(event) {
      const port = event.port;
      if (port && port.state === 'disconnected') {
        Q4MWebMidi.table().forEach(function(entry, handle) {
          if (entry.port === port && entry.input && !entry.gone) {
            entry.gone = true;
            _q4m_webmidi_gone(handle);
          }
        });
      }
      if (Q4MWebMidi.watching) _q4m_webmidi_ports_changed();
    },
  },

  q4m_webmidi_list__proxy: 'sync',
  q4m_webmidi_list__deps: ['$Q4MWebMidi'],
  q4m_webmidi_list: function(direction) {
    try {
      const access = Q4MWebMidi.access();
      const ports = [];
      if (access) {
        (direction === 0 ? access.inputs : access.outputs).forEach(function(port) {
          if (port.state !== 'disconnected') ports.push(port);
        });
      }
      Q4MWebMidi.lists[direction] = ports;
      return ports.length;
    } catch (error) {
      console.error('q4m_webmidi_list:', error);
      return 0;
    }
  },

  // The name's UTF-8 length; the name itself into buffer, cut to size - 1 bytes.
  q4m_webmidi_port_name__proxy: 'sync',
  q4m_webmidi_port_name__deps: ['$Q4MWebMidi'],
  q4m_webmidi_port_name: function(direction, index, buffer, size) {
    try {
      const port = Q4MWebMidi.lists[direction][index];
      const name = port ? String(port.name || '') : '';
      stringToUTF8(name, buffer, size);
      return lengthBytesUTF8(name);
    } catch (error) {
      console.error('q4m_webmidi_port_name:', error);
      return 0;
    }
  },

  q4m_webmidi_open__proxy: 'sync',
  q4m_webmidi_open__deps: ['$Q4MWebMidi'],
  q4m_webmidi_open: function(direction, index, handle) {
    try {
      const port = Q4MWebMidi.lists[direction][index];
      if (!port) return 1;
      if (port.state === 'disconnected') return 2;
      const entry = {port: port, input: direction === 0, gone: false};
      if (entry.input) {
        // Setting the handler opens the port. The bytes go over as they came:
        // a browser may cut a long SysEx into pieces, which the joiner mends.
        port.onmidimessage = function(event) {
          const data = event.data;
          const bytes = _malloc(data.length);
          HEAPU8.set(data, bytes);
          _q4m_webmidi_received(handle, bytes, data.length);
          _free(bytes);
        };
      } else {
        port.open().catch(function() {});
      }
      Q4MWebMidi.table().set(handle, entry);
      return 0;
    } catch (error) {
      console.error('q4m_webmidi_open:', error);
      return 5;
    }
  },

  q4m_webmidi_close__proxy: 'sync',
  q4m_webmidi_close__deps: ['$Q4MWebMidi'],
  q4m_webmidi_close: function(handle) {
    try {
      const entry = Q4MWebMidi.table().get(handle);
      if (!entry) return;
      Q4MWebMidi.table().delete(handle);
      if (entry.input) entry.port.onmidimessage = null;
      // Another open of the same port (the other copy of the dialog in this
      // page, say) keeps it open.
      let shared = false;
      Q4MWebMidi.table().forEach(function(other) { shared = shared || other.port === entry.port; });
      if (!shared) entry.port.close().catch(function() {});
    } catch (error) {
      console.error('q4m_webmidi_close:', error);
      return;
    }
  },

  q4m_webmidi_send__proxy: 'sync',
  q4m_webmidi_send__deps: ['$Q4MWebMidi'],
  q4m_webmidi_send: function(handle, bytes, length) {
    try {
      const entry = Q4MWebMidi.table().get(handle);
      if (!entry) return 1;
      if (entry.port.state === 'disconnected') return 2;
      try {
        // A copy: Web MIDI keeps the bytes after send returns, and the
        // program's memory is shared with its threads.
        entry.port.send(HEAPU8.slice(bytes, bytes + length));
        return 0;
      } catch (error) {
        if (error && error.name === 'InvalidStateError') return 2;
        if (error && error.name === 'InvalidAccessError') return 3;
        return 4;
      }
    } catch (error) {
      console.error('q4m_webmidi_send:', error);
      return 5;
    }
  },

  q4m_webmidi_watch__proxy: 'sync',
  q4m_webmidi_watch__deps: ['$Q4MWebMidi'],
  q4m_webmidi_watch: function(on) {
    try {
      Q4MWebMidi.access();
      Q4MWebMidi.watching = !!on;
    } catch (error) {
      console.error('q4m_webmidi_watch:', error);
      return;
    }
  },
});
