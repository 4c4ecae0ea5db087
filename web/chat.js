// The chat page. It speaks the daemon's user frames over a WebSocket on
// /chat: every frame it sends is one binary message, and every message it
// receives is one delivery frame. Received text only ever reaches the page
// as text (textContent), never as markup.
'use strict';

(() => {
  const NAME_KEY = 'quelby-chat-name';
  // Largest frame the daemon takes by default (maxmsgsize).
  const MAX_FRAME = 8192;
  // Reconnection pauses: doubling from the first to the cap, each drawn at
  // random below its ceiling so that many pages do not return at once.
  const RETRY_FIRST_MS = 1000;
  const RETRY_CAP_MS = 30000;
  // Messages kept on the page; older ones are taken off.
  const KEEP_MESSAGES = 500;

  const encoder = new TextEncoder();
  const decoder = new TextDecoder('utf-8');

  const el = (id) => document.getElementById(id);
  const statusEl = el('status');
  const messagesEl = el('messages');
  const nameForm = el('name-form');
  const nameInput = el('name-input');
  const sendForm = el('send-form');
  const textInput = el('text');
  const renameButton = el('rename');
  const baseTitle = document.title;

  let name = localStorage.getItem(NAME_KEY) || '';
  let socket = null;
  let signedOn = false;   // the echo of the sign-on has come back
  let retryCeiling = RETRY_FIRST_MS;
  let retryTimer = null;
  let unread = 0;

  // --- frames -------------------------------------------------------------

  function concat(parts) {
    const size = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  }

  const NUL = new Uint8Array([0]);

  // A user frame: the decimal length of the body, NUL, then FROM, FORWARD
  // and TO each ended by NUL, and the text.
  function userFrame(from, to, text) {
    const body = concat([encoder.encode(from), NUL, encoder.encode('FORWARD'), NUL,
                         encoder.encode(to), NUL, encoder.encode(text)]);
    return concat([encoder.encode(String(body.length)), NUL, body]);
  }

  // The text of a delivery frame (length, NUL, FORWARD, NUL, text), or null.
  function deliveryText(bytes) {
    const nul = bytes.indexOf(0);
    if (nul < 1) return null;
    const head = 'FORWARD\0';
    const body = bytes.subarray(nul + 1);
    if (decoder.decode(body.subarray(0, head.length)) !== head) return null;
    return decoder.decode(body.subarray(head.length));
  }

  // --- the page -----------------------------------------------------------

  function clock(date) {
    return date.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', second: '2-digit'});
  }

  function addLine(kind, text) {
    const li = document.createElement('li');
    li.className = kind;
    const time = document.createElement('time');
    const now = new Date();
    time.className = 'time';
    time.dateTime = now.toISOString();
    time.textContent = clock(now);
    const span = document.createElement('span');
    span.className = 'text';
    span.textContent = text;
    li.append(time, span);
    const atEnd = messagesEl.scrollHeight - messagesEl.scrollTop - messagesEl.clientHeight < 40;
    messagesEl.append(li);
    while (messagesEl.childElementCount > KEEP_MESSAGES) messagesEl.firstElementChild.remove();
    if (atEnd) li.scrollIntoView({block: 'end'});
    return li;
  }

  function setStatus(text, kind) {
    statusEl.textContent = text;
    statusEl.className = 'status ' + (kind || '');
  }

  function countUnread() {
    if (!document.hidden) return;
    unread += 1;
    document.title = '(' + unread + ') ' + baseTitle;
  }

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) {
      unread = 0;
      document.title = baseTitle;
    }
  });

  // --- the connection -----------------------------------------------------

  function socketUrl() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/chat';
  }

  function connect() {
    retryTimer = null;
    if (!name) return;
    setStatus('connecting', '');
    signedOn = false;
    const ws = new WebSocket(socketUrl());
    ws.binaryType = 'arraybuffer';
    socket = ws;
    ws.onopen = () => {
      // The daemon names a connection after its first frame: an empty text
      // to ourselves, whose echo tells that the name is taken.
      ws.send(userFrame(name, name, ''));
    };
    ws.onmessage = (event) => {
      if (!(event.data instanceof ArrayBuffer)) return;
      const text = deliveryText(new Uint8Array(event.data));
      if (text === null) return;
      if (!signedOn && text === '') {
        signedOn = true;
        retryCeiling = RETRY_FIRST_MS;
        setStatus('connected as ' + name, 'up');
        return;
      }
      addLine('message', text);
      countUnread();
    };
    ws.onclose = (event) => {
      if (socket !== ws) return;
      socket = null;
      const why = event.reason ? ' (' + event.reason + ')' : '';
      const pause = Math.round(retryCeiling / 2 + Math.random() * retryCeiling / 2);
      retryCeiling = Math.min(retryCeiling * 2, RETRY_CAP_MS);
      setStatus('disconnected', 'down');
      addLine('note down', 'Disconnected' + why + '; reconnecting in ' +
              Math.ceil(pause / 1000) + ' s');
      retryTimer = setTimeout(() => {
        addLine('note', 'Reconnecting');
        connect();
      }, pause);
    };
  }

  function send(line) {
    if (!socket || socket.readyState !== WebSocket.OPEN || !signedOn) {
      addLine('note down', 'Not connected: message not sent');
      return false;
    }
    let to = '*';
    let text = line;
    const named = /^@(\S+)\s?([\s\S]*)$/.exec(line);
    if (named) {
      to = named[1];
      text = named[2];
    } else if (line.startsWith('\\@')) {
      text = line.slice(1);  // "\@text" goes to everybody as "@text"
    }
    const frame = userFrame(name, to, text);
    if (frame.length > MAX_FRAME) {
      addLine('note down', 'Message too long (' + frame.length + ' bytes, at most ' +
              MAX_FRAME + '): not sent');
      return false;
    }
    socket.send(frame);
    // A message to everybody comes back to us; one to a name does not.
    if (to !== '*') addLine('sent', 'to ' + to + ': ' + text);
    return true;
  }

  function askName() {
    nameForm.hidden = false;
    renameButton.hidden = true;
    nameInput.value = name;
    nameInput.focus();
    setStatus('no name', '');
  }

  nameForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const wanted = nameInput.value.trim();
    // One word, so that others can write @name; a leading * would address
    // everybody.
    if (!/^[^\s*@\0][^\s\0]*$/.test(wanted)) {
      nameInput.setCustomValidity('One word, not beginning with * or @');
      nameInput.reportValidity();
      return;
    }
    nameInput.setCustomValidity('');
    name = wanted;
    localStorage.setItem(NAME_KEY, name);
    nameForm.hidden = true;
    renameButton.hidden = false;
    if (socket) {
      // The daemon keeps a connection's first name: a new name needs a new
      // connection.
      const old = socket;
      socket = null;
      old.close();
    }
    if (retryTimer) clearTimeout(retryTimer);
    retryCeiling = RETRY_FIRST_MS;
    connect();
    textInput.focus();
  });

  renameButton.addEventListener('click', askName);

  sendForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const line = textInput.value;
    if (line.trim() === '') return;
    if (send(line)) textInput.value = '';
  });

  if (name) {
    renameButton.hidden = false;
    connect();
  } else {
    askName();
  }
})();
