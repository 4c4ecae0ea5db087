// The chat page. It speaks the daemon's chat protocol over a WebSocket on
// /chat: every frame it sends is one binary message, and every message it
// receives is one frame. Its first frame (CHAT) names the connection; the
// daemon then says who sent each text, tells what happened (a name in use,
// a kick, a restart) and, once asked (WHO), who is here and who comes and
// goes. Received text only ever reaches the page as text (textContent),
// never as markup.
'use strict';

(() => {
  const NAME_KEY = 'quelby-chat-name';
  // Largest frame the daemon takes until its welcome says (maxmsgsize).
  const DEFAULT_MAX_FRAME = 8192;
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
  const nameProblem = el('name-problem');
  const sendForm = el('send-form');
  const textInput = el('text');
  const renameButton = el('rename');
  const reconnectButton = el('reconnect');
  const peopleEl = el('people');
  const rosterCount = el('roster-count');
  const baseTitle = document.title;

  let name = localStorage.getItem(NAME_KEY) || '';
  let socket = null;
  let signedOn = false;     // the daemon's welcome has come
  let daemonName = '';      // from the welcome
  let maxFrame = DEFAULT_MAX_FRAME;
  let ending = null;        // what the daemon said of the end: {code, field}
  let retryCeiling = RETRY_FIRST_MS;
  let retryTimer = null;
  let unread = 0;
  // Who is here: "origin\0name" -> {name, origin}.
  const people = new Map();

  // --- frames -------------------------------------------------------------

  function concat(parts) {
    const size = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  }

  const NUL = new Uint8Array([0]);

  // A user frame: the decimal length of the body, NUL, then FROM, CMD and
  // TO each ended by NUL, and the text.
  function userFrame(from, to, text, cmd = 'FORWARD') {
    const body = concat([encoder.encode(from), NUL, encoder.encode(cmd), NUL,
                         encoder.encode(to), NUL, encoder.encode(text)]);
    return concat([encoder.encode(String(body.length)), NUL, body]);
  }

  // A received frame taken apart: its word, its NUL-ended fields and, for
  // a MSG (three fields) or a plain FORWARD (none), the text; null when
  // it is none of them.
  function parseFrame(bytes) {
    const nul = bytes.indexOf(0);
    if (nul < 1) return null;
    const body = bytes.subarray(nul + 1);
    const wordEnd = body.indexOf(0);
    if (wordEnd < 0) return null;
    const word = decoder.decode(body.subarray(0, wordEnd));
    const textFields = {MSG: 3, FORWARD: 0}[word];
    const fields = [];
    let at = wordEnd + 1;
    while (at < body.length && (textFields === undefined || fields.length < textFields)) {
      const end = body.indexOf(0, at);
      if (end < 0) {
        if (textFields === undefined) return null;
        break;
      }
      fields.push(decoder.decode(body.subarray(at, end)));
      at = end + 1;
    }
    if (textFields !== undefined && fields.length < textFields) return null;
    const text = textFields === undefined ? '' : decoder.decode(body.subarray(at));
    return {word, fields, text};
  }

  // --- the page -----------------------------------------------------------

  function clock(date) {
    return date.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', second: '2-digit'});
  }

  // One line: its time, its sender when it has one, its text.
  function addLine(kind, text, sender) {
    const li = document.createElement('li');
    li.className = kind;
    const time = document.createElement('time');
    const now = new Date();
    time.className = 'time';
    time.dateTime = now.toISOString();
    time.textContent = clock(now);
    li.append(time);
    if (sender !== undefined) {
      const who = document.createElement('span');
      who.className = 'sender';
      who.textContent = sender;
      li.append(who);
    }
    const span = document.createElement('span');
    span.className = 'text';
    span.textContent = text;
    li.append(span);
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

  // A name with its daemon when that is another.
  function whoText(who, origin) {
    return origin && origin !== daemonName ? who + '@' + origin : who;
  }

  // --- who is here ----------------------------------------------------------

  function drawRoster() {
    const list = [...people.values()].sort((a, b) =>
      a.name.localeCompare(b.name) || a.origin.localeCompare(b.origin));
    peopleEl.replaceChildren(...list.map((p) => {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      const self = p.name === name && p.origin === daemonName;
      button.textContent = p.name;
      if (p.origin !== daemonName) {
        const origin = document.createElement('span');
        origin.className = 'origin';
        origin.textContent = ' @' + p.origin;
        button.append(origin);
      }
      if (self) {
        li.className = 'self';
        button.title = 'you';
        button.disabled = true;
      } else {
        // A click starts a private message to that name.
        button.title = 'write to ' + p.name + ' privately';
        button.addEventListener('click', () => {
          const rest = textInput.value.replace(/^@\S+\s?/, '');
          textInput.value = '@' + p.name + ' ' + rest;
          textInput.focus();
        });
      }
      li.append(button);
      return li;
    }));
    rosterCount.textContent = list.length ? '(' + list.length + ')' : '';
  }

  function setPeople(fields) {
    people.clear();
    for (let i = 0; i + 1 < fields.length; i += 2)
      people.set(fields[i] + '\0' + fields[i + 1], {origin: fields[i], name: fields[i + 1]});
    drawRoster();
  }

  // --- what the daemon says -------------------------------------------------

  // The texts of the notices that end a connection, for the status badge
  // and the line; the daemon's own words never reach the page.
  function endingText(e) {
    if (!e) return 'connection lost';
    switch (e.code) {
      case 'restart': return 'the server is restarting';
      case 'stop': return 'the server stopped';
      case 'kicked': return e.field ? 'removed by ' + e.field : 'removed by an administrator';
      case 'toobig': return 'a message was too big (at most ' + e.field + ' bytes)';
      case 'inuse': return 'the name ' + e.field + ' is in use';
      default: return 'connection lost';
    }
  }

  function onFrame(f) {
    switch (f.word) {
      case 'MSG': {
        const [from, origin, to] = f.fields;
        const own = from === name && origin === daemonName;
        const privately = !to.startsWith('*');
        const sender = (own ? 'you' : whoText(from, origin)) + (privately ? ' (privately)' : '');
        addLine('message' + (own ? ' own' : '') + (privately ? ' private' : ''), f.text, sender);
        if (!own) countUnread();
        return;
      }
      case 'FORWARD':
        addLine('message', f.text);
        countUnread();
        return;
      case 'NAMES':
        setPeople(f.fields);
        return;
      case 'JOIN':
      case 'LEAVE': {
        const [origin, who] = f.fields;
        const key = origin + '\0' + who;
        if (f.word === 'JOIN') {
          people.set(key, {origin, name: who});
        } else {
          people.delete(key);
        }
        drawRoster();
        addLine('note', whoText(who, origin) + (f.word === 'JOIN' ? ' joined' : ' left'));
        return;
      }
      case 'NOTICE':
        onNotice(f.fields[0], f.fields[1] || '', f.fields);
        return;
    }
  }

  function onNotice(code, field, fields) {
    if (code === 'welcome') {
      signedOn = true;
      daemonName = fields[2] || '';
      const limit = Number(fields[3]);
      maxFrame = limit > 0 ? limit : DEFAULT_MAX_FRAME;
      retryCeiling = RETRY_FIRST_MS;
      setStatus('connected as ' + name, 'up');
      socket.send(userFrame(name, '', 'names', 'WHO'));
      return;
    }
    if (code === 'nobody') {
      addLine('note down', 'Nobody called ' + field + ' is here: your message was not delivered');
      return;
    }
    // The rest end the connection; its close then says what follows.
    ending = {code, field};
  }

  // --- the connection -----------------------------------------------------

  function socketUrl() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/chat';
  }

  function connect() {
    retryTimer = null;
    reconnectButton.hidden = true;
    if (!name) return;
    setStatus('connecting', '');
    signedOn = false;
    ending = null;
    const ws = new WebSocket(socketUrl());
    ws.binaryType = 'arraybuffer';
    socket = ws;
    ws.onopen = () => {
      // The first frame asks for the chat protocol and names the connection.
      ws.send(userFrame(name, '', 'version 1', 'CHAT'));
    };
    ws.onmessage = (event) => {
      if (socket !== ws || !(event.data instanceof ArrayBuffer)) return;
      const f = parseFrame(new Uint8Array(event.data));
      if (f) onFrame(f);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      people.clear();
      drawRoster();
      const why = endingText(ending);
      if (ending && ending.code === 'inuse') {
        // Another name is needed: the same one would be refused again.
        setStatus('name in use', 'down');
        askName('The name ' + name + ' is in use here. Choose another name.');
        return;
      }
      if (ending && ending.code === 'kicked') {
        // Out until the person asks to come back: an administrator wanted
        // this connection gone.
        setStatus(why, 'down');
        addLine('note down', 'You were ' + why + '. Use "reconnect" to come back.');
        reconnectButton.hidden = false;
        return;
      }
      const pause = Math.round(retryCeiling / 2 + Math.random() * retryCeiling / 2);
      retryCeiling = Math.min(retryCeiling * 2, RETRY_CAP_MS);
      setStatus('disconnected', 'down');
      addLine('note down', 'Disconnected: ' + why + '; reconnecting in ' +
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
    if (frame.length > maxFrame) {
      addLine('note down', 'Message too long (' + frame.length + ' bytes, at most ' +
              maxFrame + '): not sent');
      return false;
    }
    socket.send(frame);
    // A message to everybody comes back to us; one to another name does
    // not, so it is shown here.
    if (to !== '*' && to !== name) addLine('sent private', text, 'to ' + to + ' (privately)');
    return true;
  }

  function askName(problem) {
    nameForm.hidden = false;
    renameButton.hidden = true;
    nameInput.value = name;
    nameProblem.textContent = problem || '';
    nameProblem.hidden = !problem;
    nameInput.focus();
    if (!problem) setStatus('no name', '');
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
    nameProblem.hidden = true;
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

  renameButton.addEventListener('click', () => askName());

  reconnectButton.addEventListener('click', () => {
    retryCeiling = RETRY_FIRST_MS;
    addLine('note', 'Reconnecting');
    connect();
  });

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
