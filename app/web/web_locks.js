// The main thread's side of the page's named locks (instance_lock_web.cpp):
// the browser's Web Locks, shared by every tab of the page's origin and freed
// by the browser when the tab holding one closes, reloads or crashes. A lock
// is asked for without waiting and held for as long as the promise its
// callback returns is pending. Who holds it (the holder's note) is kept in
// the origin's localStorage beside it.
//
// States (instance_lock_web.cpp reads them): 0 asked, no answer yet; 1 held
// here; 2 held by another tab; 3 failed (said on the console). Every function
// answers: never a hang of the caller.
mergeInto(LibraryManager.library, {
  $Q4MWebLocks: {
    next: 1,
    asked: null,  // id -> {name, state, release}
    table: function() {
      // (A Map written here would be emptied when the library is built.)
      if (!Q4MWebLocks.asked) Q4MWebLocks.asked = new Map();
      return Q4MWebLocks.asked;
    },
    noteKey: function(name) { return 'q4m-updater-lock:' + name; },
    tab: 0,
  },

  q4m_weblock_request__proxy: 'sync',
  q4m_weblock_request__deps: ['$Q4MWebLocks'],
  q4m_weblock_request: function(name) {
    const id = Q4MWebLocks.next++;
    const entry = {name: UTF8ToString(name), state: 0, release: null};
    Q4MWebLocks.table().set(id, entry);
    const failed = function(error) {
      console.error('q4m_weblock_request:', error);
      entry.state = 3;
    };
    try {
      navigator.locks.request('q4m-updater ' + entry.name, {ifAvailable: true}, function(lock) {
        if (!lock) {
          entry.state = 2;
          return undefined;
        }
        // Given up on before the answer came: let it go at once.
        if (!Q4MWebLocks.table().has(id)) return undefined;
        entry.state = 1;
        return new Promise(function(resolve) { entry.release = resolve; });
      }).catch(failed);
    } catch (error) {
      failed(error);
    }
    return id;
  },

  q4m_weblock_state__proxy: 'sync',
  q4m_weblock_state__deps: ['$Q4MWebLocks'],
  q4m_weblock_state: function(id) {
    const entry = Q4MWebLocks.table().get(id);
    return entry ? entry.state : 3;
  },

  q4m_weblock_release__proxy: 'sync',
  q4m_weblock_release__deps: ['$Q4MWebLocks'],
  q4m_weblock_release: function(id) {
    const entry = Q4MWebLocks.table().get(id);
    Q4MWebLocks.table().delete(id);
    if (entry && entry.release) entry.release();
  },

  // 1 when the note was left with the held lock id, else 0.
  q4m_weblock_set_note__proxy: 'sync',
  q4m_weblock_set_note__deps: ['$Q4MWebLocks'],
  q4m_weblock_set_note: function(id, text) {
    try {
      const entry = Q4MWebLocks.table().get(id);
      if (!entry || entry.state !== 1) return 0;
      localStorage.setItem(Q4MWebLocks.noteKey(entry.name), UTF8ToString(text));
      return 1;
    } catch (error) {
      console.error('q4m_weblock_set_note:', error);
      return 0;
    }
  },

  // The note's UTF-8 length; the note itself into buffer, cut to size - 1 bytes.
  q4m_weblock_note__proxy: 'sync',
  q4m_weblock_note__deps: ['$Q4MWebLocks'],
  q4m_weblock_note: function(name, buffer, size) {
    try {
      const text = localStorage.getItem(Q4MWebLocks.noteKey(UTF8ToString(name))) || '';
      stringToUTF8(text, buffer, size);
      return lengthBytesUTF8(text);
    } catch (error) {
      console.error('q4m_weblock_note:', error);
      return 0;
    }
  },

  // 1 when the browser offers Web Locks (a secure context always does).
  q4m_weblock_available__proxy: 'sync',
  q4m_weblock_available: function() {
    return typeof navigator !== 'undefined' && navigator.locks ? 1 : 0;
  },

  // This tab's number, drawn once: what the holder's note calls it.
  q4m_weblock_tab__proxy: 'sync',
  q4m_weblock_tab__deps: ['$Q4MWebLocks'],
  q4m_weblock_tab: function() {
    if (!Q4MWebLocks.tab) Q4MWebLocks.tab = 1 + Math.floor(Math.random() * 99999);
    return Q4MWebLocks.tab;
  },
});
