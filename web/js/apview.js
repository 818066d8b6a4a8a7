// The access points as the events tell of them: each AP's state, its last
// alarm and the clients associated with it. Pure: the page feeds it events
// and draws what apList() returns.
//
// An access-point alarm names its AP in an "access-points" entry ("id": a
// string) and, for client alarms, the client in a "clients" entry ("id": any
// JSON value, the client's MAC address as the device wrote it). A client
// alarm without an AP entry is filed under the AP `null` ("not named").

export const AP_PREFIX = 'ALARM_WLC_AP_';

// Tables looked up by a part of a device's alarm name: without a prototype,
// so that a name such as ALARM_WLC_AP_constructor finds nothing in them.
const table = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

// What an alarm's name (after AP_PREFIX) says about the AP itself.
const AP_STATE_OF = table({
  UP: 'up',
  JOINED: 'up',
  DOWN: 'down',
  JOIN_REJECTED: 'rejected',
  FIRMWARE_UPGRADE_STARTED: 'upgrading',
  FIRMWARE_UPGRADE_SUCCESS: 'up',
  FIRMWARE_UPGRADE_FAILED: 'upgrade failed',
});

// What it says about the client it names.
const CLIENT_CHANGE_OF = table({
  CLIENT_ASSOCIATED: 'associate',
  CLIENT_ROAMED: 'associate', // to this AP, away from any other
  CLIENT_DISASSOCIATED: 'leave',
});

// States in which an AP serves no client (so a client association says
// it is up).
const SERVES_NO_CLIENT = new Set(['unknown', 'down', 'rejected']);

// The tone of each state, as the page colours it.
export const AP_TONE = Object.freeze({
  up: 'good',
  upgrading: 'neutral',
  unknown: 'neutral',
  down: 'bad',
  rejected: 'bad',
  'upgrade failed': 'bad',
});

// Bounds on what a flood of made-up ids can make the page hold.
export const MAX_APS = 500;
export const MAX_CLIENTS_PER_AP = 500;

function ids(ev, key) {
  if (!Array.isArray(ev.info)) return [];
  return ev.info
    .filter((e) => e !== null && typeof e === 'object' && e.key === key && 'id' in e)
    .map((e) => e.id);
}

// A client id as text: strings as they are, other JSON values as JSON.
export function clientText(id) {
  return typeof id === 'string' ? id : JSON.stringify(id);
}

// Client ids of any JSON type compare by their JSON text ("5" is not 5).
const clientKey = (id) => JSON.stringify(id);

export class ApView {
  constructor({ maxAps = MAX_APS, maxClients = MAX_CLIENTS_PER_AP } = {}) {
    this.maxAps = maxAps;
    this.maxClients = maxClients;
    this.aps = new Map(); // id (string, or null: not named) -> ap
    this.forgotten = 0; // APs dropped past maxAps (the least recently heard of)
  }

  // Folds one event received at `atMs` in. Returns true when it concerned
  // an access point (and the view changed).
  apply(ev, atMs) {
    if (!ev || typeof ev.name !== 'string' || !ev.name.startsWith(AP_PREFIX)) return false;
    const what = ev.name.slice(AP_PREFIX.length);
    const apIds = ids(ev, 'access-points').filter((id) => typeof id === 'string' && id !== '');
    const clients = ids(ev, 'clients');
    const change = CLIENT_CHANGE_OF[what];
    if (apIds.length === 0 && !(change && clients.length)) return false;

    if (change === 'leave' && apIds.length === 0) {
      // No AP named: the client leaves whichever AP it was on.
      for (const ap of this.aps.values()) for (const c of clients) ap.clients.delete(clientKey(c));
      return true;
    }
    for (const id of apIds.length ? apIds : [null]) {
      const ap = this.#ap(id, atMs);
      ap.last = { name: ev.name, at: atMs };
      const state = AP_STATE_OF[what];
      if (state) {
        ap.state = state;
        // An AP that went down has lost its clients with it.
        if (state === 'down' || state === 'rejected') ap.clients.clear();
      }
      if (change === 'associate') {
        // An AP that serves a client is up, whatever was last heard of it.
        if (id !== null && SERVES_NO_CLIENT.has(ap.state)) ap.state = 'up';
        for (const c of clients) this.#associate(ap, c, atMs);
      } else if (change === 'leave') {
        for (const c of clients) ap.clients.delete(clientKey(c));
      }
    }
    return true;
  }

  clear() {
    this.aps.clear();
    this.forgotten = 0;
  }

  #ap(id, atMs) {
    let ap = this.aps.get(id);
    if (ap) {
      // Most recently heard of last, so the first is the one to forget.
      this.aps.delete(id);
    } else {
      ap = { id, state: 'unknown', since: atMs, last: null, clients: new Map() };
      if (this.aps.size >= this.maxAps) {
        this.aps.delete(this.aps.keys().next().value);
        this.forgotten++;
      }
    }
    this.aps.set(id, ap);
    return ap;
  }

  #associate(ap, client, atMs) {
    const key = clientKey(client);
    // A client is associated with one AP at a time.
    for (const other of this.aps.values()) if (other !== ap) other.clients.delete(key);
    ap.clients.delete(key);
    ap.clients.set(key, { id: client, since: atMs });
    if (ap.clients.size > this.maxClients) ap.clients.delete(ap.clients.keys().next().value);
  }
}

const byId = new Intl.Collator('en', { numeric: true });

// The APs to draw, ordered by id ("ap-2" before "ap-10"), the not-named one
// last: [{id, state, tone, since, last, clients: [{id, text, since}]}].
export function apList(view) {
  return [...view.aps.values()]
    .map((ap) => ({
      id: ap.id,
      state: ap.state,
      tone: AP_TONE[ap.state],
      since: ap.since,
      last: ap.last,
      clients: [...ap.clients.values()]
        .map((c) => ({ id: c.id, text: clientText(c.id), since: c.since }))
        .sort((a, b) => byId.compare(a.text, b.text)),
    }))
    .sort((a, b) => (a.id === null) - (b.id === null) || (a.id !== null && byId.compare(a.id, b.id)));
}

// One line about all of them: "3 access points: 2 up, 1 down · 4 clients".
export function apSummary(list) {
  if (list.length === 0) return 'No access point heard of yet';
  const named = list.filter((ap) => ap.id !== null);
  const counts = new Map();
  for (const ap of named) counts.set(ap.state, (counts.get(ap.state) || 0) + 1);
  const states = [...counts].map(([state, n]) => `${n} ${state}`).join(', ');
  const clients = list.reduce((n, ap) => n + ap.clients.length, 0);
  const aps = `${named.length} access ${named.length === 1 ? 'point' : 'points'}`;
  return `${aps}${states ? `: ${states}` : ''} · ${clients} ${clients === 1 ? 'client' : 'clients'}`;
}
