// The page's side of the dialog's view (web_dialog_window.cpp): every
// function here runs on the page's main thread, which owns the document.
// The program's user-interface thread calls them and emscripten carries each
// call over, in order: the changes to the document without waiting (their
// texts are the callee's to free), the calls that answer or open a box
// waiting.
// What the user does comes back through _q4m_view_event.
mergeInto(LibraryManager.library, {
  $Q4MView: {
    // Control ids of the dialog (app/dialog_window.h) -> element ids.
    elements: {1: 'execute', 2: 'exit', 1000: 'in-list', 1001: 'out-list', 1002: 'progress',
               1003: 'status', 1004: 'rescan', 1005: 'picture', 1006: 'step', 1007: 'note'},
    element: function(id) {
      const name = Q4MView.elements[id];
      return name ? document.getElementById(name) : null;
    },
    idOf: function(element) {
      for (const id in Q4MView.elements)
        if (Q4MView.elements[id] === (element && element.id)) return Number(id);
      return 0;
    },
    // Events (web_dialog_window.cpp): what the user did.
    Event: {Execute: 1, Close: 2, Rescan: 3, About: 4, Select: 5, Answer: 6, Key: 7},
    send: function(kind, a, b) { _q4m_view_event(kind, a || 0, b || 0); },
    // A text the program handed over for a call that it does not wait for
    // (web_dialog_window.cpp: ownedText): read, then freed here.
    take: function(pointer) {
      const text = UTF8ToString(pointer);
      _free(pointer);
      return text;
    },
    // "&Execute" -> "Execute", with E as its access key.
    plain: function(text) { return text.replace(/&(.)/g, '$1'); },
    accessKey: function(text) { const m = /&(.)/.exec(text); return m ? m[1].toLowerCase() : ''; },
    // A question or message box is open: its answer goes back, and Escape
    // gives the answer that is safe (No, or OK).
    openModal: function(dialog, safeAnswer) {
      dialog.oncancel = function(event) {
        event.preventDefault();
        dialog.close();
        Q4MView.send(Q4MView.Event.Answer, safeAnswer);
      };
      dialog.showModal();
    },
    wired: false,
    wire: function() {
      if (Q4MView.wired) return;
      Q4MView.wired = true;
      const E = Q4MView.Event;
      const on = function(name, type, handler) { document.getElementById(name).addEventListener(type, handler); };
      on('execute', 'click', function() { Q4MView.send(E.Execute); });
      on('exit', 'click', function() { Q4MView.send(E.Close); });
      on('rescan', 'click', function() { Q4MView.send(E.Rescan); });
      on('about', 'click', function() { Q4MView.send(E.About); });
      on('in-list', 'change', function(e) { Q4MView.send(E.Select, 1000, e.target.selectedIndex); });
      on('out-list', 'change', function(e) { Q4MView.send(E.Select, 1001, e.target.selectedIndex); });
      // Escape in the dialog is Exit, as in the desktop window; Enter on a
      // list is the dialog's default button (a focused button takes its own).
      on('updater', 'keydown', function(e) {
        if (document.querySelector('dialog[open]')) return;
        if (e.key === 'Escape') { e.preventDefault(); Q4MView.send(E.Close); }
        else if (e.key === 'Enter' && e.target.tagName !== 'BUTTON') { e.preventDefault(); Q4MView.send(E.Key, 0); }
      });
      const answer = function(value) {
        return function() { this.closest('dialog').close(); Q4MView.send(E.Answer, value); };
      };
      on('message-ok', 'click', answer(1));
      on('message-yes', 'click', answer(1));
      on('message-no', 'click', answer(0));
      on('about-ok', 'click', answer(1));
    },
  },

  q4m_view_open__proxy: 'sync',
  q4m_view_open__deps: ['$Q4MView'],
  q4m_view_open: function(texts) {
    try {
      Q4MView.wire();
      // texts, one per line: Execute, Exit, Rescan Device, MIDI IN, MIDI OUT,
      // OK, About's caption, the history's export, the page once ended.
      const t = UTF8ToString(texts).split('\n');
      const label = function(name, text) {
        const element = document.getElementById(name);
        element.textContent = Q4MView.plain(text);
        const key = Q4MView.accessKey(text);
        if (key) element.accessKey = key;
      };
      label('execute', t[0]);
      label('exit', t[1]);
      label('rescan', t[2]);
      label('in-label', t[3]);
      label('out-label', t[4]);
      label('message-ok', t[5]);
      label('about-ok', t[5]);
      document.getElementById('about').textContent = Q4MView.plain(t[6]);
      const exporter = document.getElementById('export');
      exporter.textContent = t[7];
      exporter.hidden = false;
      document.getElementById('ended').textContent = t[8];
      document.body.classList.add('running');
      document.body.classList.remove('closed');
      if (Module['onViewOpen']) Module['onViewOpen']();
    } catch (error) {
      console.error('q4m_view_open:', error);
      return;
    }
  },

  // The dialog has its texts, lists and names: it is shown.
  q4m_view_ready__proxy: 'async',
  q4m_view_ready: function() {
    document.body.classList.add('ready');
  },

  q4m_view_close__proxy: 'sync',
  q4m_view_close__deps: ['$Q4MView'],
  q4m_view_close: function() {
    try {
      document.body.classList.remove('running', 'ready');
      document.body.classList.add('closed');
      if (Module['onViewClose']) Module['onViewClose']();
    } catch (error) {
      console.error('q4m_view_close:', error);
      return;
    }
  },

  q4m_view_text__proxy: 'async',
  q4m_view_text__deps: ['$Q4MView'],
  q4m_view_text: function(id, text) {
    const taken = Q4MView.take(text);
    try {
      const element = Q4MView.element(id);
      if (!element) return;
      const value = taken;
      if (element.tagName === 'BUTTON') element.textContent = Q4MView.plain(value);
      else {
        element.textContent = value;
        // The whole text stays readable when the line is too short for it.
        element.title = value;
      }
    } catch (error) {
      console.error('q4m_view_text:', error);
      return;
    }
  },

  q4m_view_enable__proxy: 'async',
  q4m_view_enable__deps: ['$Q4MView'],
  q4m_view_enable: function(id, enable) {
    try {
      const element = Q4MView.element(id);
      if (element) element.disabled = !enable;
    } catch (error) {
      console.error('q4m_view_enable:', error);
      return;
    }
  },

  q4m_view_progress__proxy: 'async',
  q4m_view_progress: function(low, high, pos) {
    try {
      const bar = document.getElementById('progress');
      bar.max = Math.max(1, high - low);
      bar.value = Math.min(Math.max(pos - low, 0), bar.max);
    } catch (error) {
      console.error('q4m_view_progress:', error);
      return;
    }
  },

  q4m_view_list_clear__proxy: 'async',
  q4m_view_list_clear__deps: ['$Q4MView'],
  q4m_view_list_clear: function(id) {
    try {
      const list = Q4MView.element(id);
      if (list) list.replaceChildren();
    } catch (error) {
      console.error('q4m_view_list_clear:', error);
      return;
    }
  },

  q4m_view_list_append__proxy: 'async',
  q4m_view_list_append__deps: ['$Q4MView'],
  q4m_view_list_append: function(id, text) {
    const taken = Q4MView.take(text);
    try {
      const list = Q4MView.element(id);
      if (list) list.appendChild(new Option(taken));
    } catch (error) {
      console.error('q4m_view_list_append:', error);
      return;
    }
  },

  q4m_view_list_select__proxy: 'async',
  q4m_view_list_select__deps: ['$Q4MView'],
  q4m_view_list_select: function(id, index) {
    try {
      const list = Q4MView.element(id);
      if (list) list.selectedIndex = index;
    } catch (error) {
      console.error('q4m_view_list_select:', error);
      return;
    }
  },

  q4m_view_caption__proxy: 'async',
  q4m_view_caption__deps: ['$Q4MView'],
  q4m_view_caption: function(text) {
    const taken = Q4MView.take(text);
    try {
      const caption = taken;
      document.title = caption;
      document.getElementById('caption').textContent = caption;
    } catch (error) {
      console.error('q4m_view_caption:', error);
      return;
    }
  },

  q4m_view_accessible_name__proxy: 'async',
  q4m_view_accessible_name__deps: ['$Q4MView'],
  q4m_view_accessible_name: function(id, name) {
    const taken = Q4MView.take(name);
    try {
      const element = Q4MView.element(id);
      if (!element) return;
      if (element.tagName === 'IMG') element.alt = taken;
      else element.setAttribute('aria-label', taken);
    } catch (error) {
      console.error('q4m_view_accessible_name:', error);
      return;
    }
  },

  q4m_view_focused__proxy: 'sync',
  q4m_view_focused__deps: ['$Q4MView'],
  q4m_view_focused: function() { return Q4MView.idOf(document.activeElement); },

  q4m_view_focus__proxy: 'async',
  q4m_view_focus__deps: ['$Q4MView'],
  q4m_view_focus: function(id) {
    try {
      const element = Q4MView.element(id);
      if (element) element.focus();
    } catch (error) {
      console.error('q4m_view_focus:', error);
      return;
    }
  },

  q4m_view_about_item__proxy: 'async',
  q4m_view_about_item__deps: ['$Q4MView'],
  q4m_view_about_item: function(text) {
    const taken = Q4MView.take(text);
    try {
      // The desktop's window-menu item, as a small button in the title bar:
      // its text ("About ...(&A)...") goes to the tooltip and the screen reader.
      const button = document.getElementById('about');
      const name = taken.replace(/\(&.\)/, '').replace(/&(.)/g, '$1');
      button.setAttribute('aria-label', name);
      button.title = name;
      button.textContent = '\u24D8';
      button.hidden = false;
    } catch (error) {
      console.error('q4m_view_about_item:', error);
      return;
    }
  },

  // kind: 0 stop (an error), 1 warning, 2 a Yes/No question (No the default).
  q4m_view_message__proxy: 'sync',
  q4m_view_message__deps: ['$Q4MView'],
  q4m_view_message: function(text, caption, kind, yes, no) {
    try {
      const dialog = document.getElementById('message');
      document.getElementById('message-caption').textContent = UTF8ToString(caption);
      document.getElementById('message-text').textContent = UTF8ToString(text);
      dialog.dataset.icon = kind === 0 ? 'stop' : 'warning';
      const question = kind === 2;
      document.getElementById('message-ok').hidden = question;
      document.getElementById('message-yes').hidden = !question;
      document.getElementById('message-no').hidden = !question;
      if (question) {
        document.getElementById('message-yes').textContent = UTF8ToString(yes);
        document.getElementById('message-no').textContent = UTF8ToString(no);
      }
      Q4MView.openModal(dialog, question ? 0 : 1);
      document.getElementById(question ? 'message-no' : 'message-ok').focus();
    } catch (error) {
      console.error('q4m_view_message:', error);
      return;
    }
  },

  q4m_view_about__proxy: 'sync',
  q4m_view_about__deps: ['$Q4MView'],
  q4m_view_about: function(title, notice) {
    try {
      const dialog = document.getElementById('about-box');
      document.getElementById('about-title').textContent = UTF8ToString(title);
      document.getElementById('about-notice').textContent = UTF8ToString(notice);
      Q4MView.openModal(dialog, 1);
      document.getElementById('about-ok').focus();
    } catch (error) {
      console.error('q4m_view_about:', error);
      return;
    }
  },

  // A run is rewriting the device from Execute to its end: leaving the page
  // asks first, and the screen is kept on where the browser can.
  q4m_view_busy__proxy: 'async',
  q4m_view_busy: function(busy) {
    try {
      if (Module['setRunActive']) Module['setRunActive'](!!busy);
    } catch (error) {
      console.error('q4m_view_busy:', error);
      return;
    }
  },
});

mergeInto(LibraryManager.library, {
  // The history of runs lives in the page's storage (page.js): the line is
  // appended to what is kept under path, a new history starting with header.
  // Empty (0) on success, else why not as a new string the caller frees.
  q4m_history_append__proxy: 'sync',
  q4m_history_append: function(path, line, header) {
    try {
      Module['appendHistory'](UTF8ToString(path), UTF8ToString(line), UTF8ToString(header));
      return 0;
    } catch (error) {
      return stringToNewUTF8(String(error && error.message || error));
    }
  },
});
