// launcher.js: the site's client for the game launcher running on the
// player's machine. One ES module, no dependencies, no build step:
//
//   import { LauncherClient, updateProgress } from './launcher.js';
//   const launcher = new LauncherClient();
//   launcher.on('state', ({ state }) => show(state));
//   launcher.on('status', (status) => draw(updateProgress(status)));
//   launcher.connect();
//   const version = await launcher.getVersionLauncher();
//
// The launcher listens on ws://127.0.0.1:17580/ws and admits pages of the
// site's own origins only. It never answers one page: every reply, status and
// event goes to every connected page alike. This client therefore takes a
// reply as the answer to its own request by the reply's "command" (and, where
// the reply names what it answers, by that too). Where two pages ask the same
// thing at once, each may take the other's answer; for the commands that
// carry no argument the answers are the same anyway. Each method says what it
// can and cannot tell apart.
//
// The protocol itself is written down in docs/protocol.md.

/** The launcher's address on the local machine. */
export const DEFAULT_URL = 'ws://127.0.0.1:17580/ws';

/**
 * The connection's state:
 * - "connecting": a connection attempt is under way;
 * - "open": connected; commands may be sent;
 * - "closed": not connected (the launcher is not running, was closed, or
 *   refused this page's origin); the client tries again with backoff;
 * - "blocked": the browser refuses this page a connection to the local
 *   machine until the user allows it (the local network access permission).
 * @typedef {'connecting' | 'open' | 'closed' | 'blocked'} ConnectionState
 */

/**
 * The update run's status values, as "status" messages carry them.
 * @readonly
 * @enum {number}
 */
export const UpdateStatus = Object.freeze({
  IDLE: 0,
  CHECKING: 1,
  MANIFEST_READ: 2,
  DOWNLOADING: 3,
  FINISHED: 4,
  STOPPING: 5,
  FAILED: 6,
  PAUSED: 7,
});

const STATUS_NAMES = ['idle', 'checking', 'manifest read', 'downloading', 'finished', 'stopping', 'failed',
  'paused'];

/**
 * @typedef {object} LauncherConfig
 * @property {boolean} isClientFilesArchive keep downloaded patch files and reuse them
 * @property {boolean} autoStartLauncher start the launcher when the user logs on
 * @property {boolean} autoUpdateLauncher stored and reported only
 * @property {number} downloadSpeedLimit KiB per second for an update's downloads; 0: none
 * @property {number} downloadSpeedLimitWhilePlaying the same while a game the launcher
 *   started runs (the lower of the two holds then); 0: none
 * @property {string} [gatewayUrl] the release gateway's scheme and host, once known
 */

/**
 * The settings that "setConfig" changes: three switches (a truth value) and
 * two speed limits (a whole number of KiB per second).
 * @typedef {'isClientFilesArchive' | 'autoStartLauncher' | 'autoUpdateLauncher' |
 *   'downloadSpeedLimit' | 'downloadSpeedLimitWhilePlaying'} ConfigParam
 */
const LIMIT_PARAMS = new Set(['downloadSpeedLimit', 'downloadSpeedLimitWhilePlaying']);

/**
 * @typedef {object} FolderReply
 * @property {string} directory the folder asked for, as sent ("" for the drives)
 * @property {string[] | null} folders drives or sub-folders, each ending with a
 *   separator and ready to be sent back; null when the folder has none
 */

/**
 * One registered client folder.
 * @typedef {object} ClientFolder
 * @property {number} id
 * @property {string} chronicle
 * @property {string} dir
 * @property {string} [domain]
 * @property {number} [serverID]
 * @property {number} [defaultDir] 1 for the default folder of its chronicle, domain and server
 */

/**
 * One download in flight.
 * @typedef {object} FileDownload
 * @property {number} UID 1, 2, 3, ... in the order the run's downloads began
 * @property {string} filename the manifest's file name
 * @property {number} size bytes written so far
 * @property {number} sizeTotal bytes expected
 */

/**
 * A "status" message: the update run's state.
 * @typedef {object} StatusInfo
 * @property {'status'} command
 * @property {number} status one of {@link UpdateStatus}
 * @property {FileDownload[] | null} boot the downloads in flight, by UID
 * @property {number} loaded items of the current phase done
 * @property {number} filesTotal items of the current phase
 * @property {number} bytesLoaded bytes fetched in the download phase (0 outside it)
 * @property {number} bytesTotal bytes the download phase fetches, as planned (0 outside it)
 * @property {number} bytesPerSecond over the last 5 s (0 outside the download phase)
 * @property {number} secondsLeft -1 while unknown (0 outside the download phase)
 */

/**
 * An "event" message. Events of an update run carry "time"; those of the
 * launcher's own update do not.
 * @typedef {object} LauncherEvent
 * @property {'event'} command
 * @property {string} message
 * @property {string} [time] RFC 3339
 */

/**
 * A "createProcessInfo" message: the patch set generator's progress.
 * @typedef {object} CreateProcessInfo
 * @property {'createProcessInfo'} command
 * @property {number} files files published so far
 * @property {number} totalFiles files in the client folder
 * @property {number} status 1 in progress, 2 finished
 */

/**
 * The overall progress of an update run, from one "status" message.
 * @typedef {object} UpdateProgress
 * @property {number} status
 * @property {string} statusName "idle", "checking", "manifest read",
 *   "downloading", "finished", "stopping", "failed", "paused" or "unknown"
 * @property {boolean} running a run is under way (checking, manifest read,
 *   downloading, or paused in one of them)
 * @property {boolean} paused
 * @property {'check' | 'download' | null} phase what `done` and `total` count:
 *   manifest rows checked, or files fetched
 * @property {number} done
 * @property {number} total
 * @property {number} fraction done / total, 0 to 1 (0 when total is 0)
 * @property {number} bytesLoaded the download phase's bytes fetched
 * @property {number} bytesTotal and to fetch
 * @property {number} bytesFraction bytesLoaded / bytesTotal, 0 to 1
 * @property {number} bytesPerSecond
 * @property {number | null} secondsLeft null while unknown
 * @property {ProgressTexts} text the same with their units, for showing
 * @property {DownloadProgress[]} downloads the downloads in flight, by UID
 */

/**
 * The byte counts of a run as a person reads them.
 * @typedef {object} ProgressTexts
 * @property {string} loaded e.g. "1.2 GB"
 * @property {string} total
 * @property {string} rate e.g. "12.3 MB/s"
 * @property {string} left e.g. "2 min left"; "" while unknown
 * @property {string} speed the rate and the time left together: "12.3 MB/s, 2 min left"
 */

/**
 * @typedef {object} DownloadProgress
 * @property {number} uid
 * @property {string} filename
 * @property {number} bytes
 * @property {number} bytesTotal
 * @property {number} fraction 0 to 1
 * @property {string} text e.g. "1.5 MB / 3.0 MB"
 */

/**
 * @typedef {object} ClientOptions
 * @property {string} [url] the launcher's address; {@link DEFAULT_URL}
 * @property {number} [replyTimeout] ms to wait for an answer; 10000
 * @property {number} [firstRetryDelay] ms before the first reconnection; 500
 * @property {number} [maxRetryDelay] the longest wait between attempts; 10000
 * @property {typeof WebSocket} [WebSocket] the WebSocket class to use
 * @property {Permissions | null} [permissions] the Permissions API; navigator.permissions
 */

/** A request that got no answer in time. */
export class TimeoutError extends Error {
  constructor(command) {
    super(`no answer to "${command}" in time`);
    this.name = 'TimeoutError';
  }
}

/** A request that could not be sent, or whose connection closed before the answer. */
export class ConnectionError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ConnectionError';
  }
}

// The permission that lets a public site reach the local machine, under the
// names browsers have used for it, newest first.
const LOCAL_NETWORK_PERMISSIONS = ['loopback-network', 'local-network-access'];
// Without the Permissions API, a refusal by the browser shows only as a
// connection that fails at once.
const IMMEDIATE_FAILURE_MS = 50;

const clamp01 = (value) => (Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0);
const fraction = (done, total) => (total > 0 ? clamp01(done / total) : 0);

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isLoopbackOrigin(location) {
  if (!location) return true;
  const host = location.hostname;
  return host === 'localhost' || host === '127.0.0.1' || host === '[::1]' || host === '::1';
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/**
 * A size in bytes as a person reads it, in steps of 1024: "512 B", "1.5 KB",
 * "12.3 MB", "120 MB", "2.0 GB". Anything that is not a number of bytes is "0 B".
 * @param {number} bytes
 * @returns {string}
 */
export function formatBytes(bytes) {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  // Rounded as shown: 1023.96 KB is shown as 1.0 MB, not 1024.0 KB.
  while (unit < BYTE_UNITS.length - 1 && Math.round(value * 10) / 10 >= 1024) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${value >= 100 ? Math.round(value) : value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

/**
 * A time left as a person reads it: "45 s", "2 min", "1 h 5 min"; minutes and
 * hours rounded up, so that "1 min" is never said of 90 seconds. "" for a
 * time that is not known (negative, or not a number).
 * @param {number} seconds
 * @returns {string}
 */
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const whole = Math.ceil(seconds);
  if (whole < 60) return `${whole} s`;
  const minutes = Math.ceil(whole / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
}

const count = (value) => (Number.isFinite(Number(value)) && Number(value) > 0 ? Number(value) : 0);

/**
 * The overall progress of a run and of each download, from a "status" message.
 * Anything missing or malformed counts as 0 or none.
 * @param {StatusInfo} status
 * @returns {UpdateProgress}
 */
export function updateProgress(status) {
  const value = Number.isInteger(status?.status) ? status.status : -1;
  const done = Number(status?.loaded) || 0;
  const total = Number(status?.filesTotal) || 0;
  const boot = Array.isArray(status?.boot) ? status.boot : [];
  const bytesLoaded = count(status?.bytesLoaded);
  const bytesTotal = count(status?.bytesTotal);
  const bytesPerSecond = count(status?.bytesPerSecond);
  const left = Number(status?.secondsLeft);
  const secondsLeft = Number.isFinite(left) && left >= 0 && bytesTotal > 0 ? left : null;
  let phase = null;
  if (value === UpdateStatus.CHECKING) phase = 'check';
  else if (value === UpdateStatus.IDLE && total > 0) phase = 'download';
  // A pause shows no phase of its own: the bytes tell a paused download.
  else if (value === UpdateStatus.PAUSED) phase = bytesTotal > 0 ? 'download' : total > 0 ? 'check' : null;
  else if (value >= UpdateStatus.DOWNLOADING) phase = total > 0 ? 'download' : null;
  const rate = `${formatBytes(bytesPerSecond)}/s`;
  const leftText = secondsLeft === null ? '' : `${formatDuration(secondsLeft)} left`;
  return {
    status: value,
    statusName: STATUS_NAMES[value] ?? 'unknown',
    running: value === UpdateStatus.CHECKING || value === UpdateStatus.MANIFEST_READ ||
      value === UpdateStatus.DOWNLOADING || value === UpdateStatus.PAUSED,
    paused: value === UpdateStatus.PAUSED,
    phase,
    done,
    total,
    fraction: fraction(done, total),
    bytesLoaded,
    bytesTotal,
    bytesFraction: fraction(bytesLoaded, bytesTotal),
    bytesPerSecond,
    secondsLeft,
    text: {
      loaded: formatBytes(bytesLoaded),
      total: formatBytes(bytesTotal),
      rate,
      left: leftText,
      speed: leftText ? `${rate}, ${leftText}` : rate,
    },
    downloads: boot.filter(isPlainObject).map((entry) => {
      const bytes = Number(entry.size) || 0;
      const expected = Number(entry.sizeTotal) || 0;
      return {
        uid: Number(entry.UID) || 0,
        filename: String(entry.filename ?? ''),
        bytes,
        bytesTotal: expected,
        fraction: fraction(bytes, expected),
        text: `${formatBytes(bytes)} / ${formatBytes(expected)}`,
      };
    }),
  };
}

/**
 * The generator's progress from a "createProcessInfo" message.
 * @param {CreateProcessInfo} info
 * @returns {{done: number, total: number, fraction: number, finished: boolean}}
 */
export function generationProgress(info) {
  const done = Number(info?.files) || 0;
  const total = Number(info?.totalFiles) || 0;
  return { done, total, fraction: fraction(done, total), finished: info?.status === 2 };
}

/** The launcher's status value as a word ("downloading"), or "unknown". */
export function statusName(value) {
  return STATUS_NAMES[value] ?? 'unknown';
}

/**
 * The connection to the launcher, with one method per command.
 *
 * Events (`on(type, listener)`):
 * - "state": `{state, previous, blockedBy}` whenever {@link ConnectionState} changes;
 *   `blockedBy` is "permission" when the Permissions API said so, "pattern" when only
 *   an immediate failure suggests it (a launcher that isn't running looks the same);
 * - "message": every message received, parsed, before any other event;
 * - "sent": every text this client sends;
 * - "status", "event", "createProcessInfo", "error": those broadcasts, whoever caused them;
 * - "invalid": a received text that is not a JSON object with a text "command".
 */
export class LauncherClient {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    this.url = options.url ?? DEFAULT_URL;
    this.replyTimeout = options.replyTimeout ?? 10000;
    this.firstRetryDelay = options.firstRetryDelay ?? 500;
    this.maxRetryDelay = options.maxRetryDelay ?? 10000;
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this._permissions = options.permissions !== undefined
      ? options.permissions : globalThis.navigator?.permissions ?? null;
    /** @type {ConnectionState} */
    this._state = 'closed';
    this._blockedBy = null;
    this._socket = null;
    this._wanted = false;
    this._retryDelay = this.firstRetryDelay;
    this._retryTimer = null;
    this._listeners = new Map();
    this._pending = [];  // {command, match, resolve, reject, timer}
    this._permission = null;  // PermissionStatus, once looked up
    this._permissionLookup = null;
  }

  /** @returns {ConnectionState} */
  get state() {
    return this._state;
  }

  /** Why the state is "blocked": "permission", "pattern", or null. */
  get blockedBy() {
    return this._blockedBy;
  }

  /**
   * Listens for an event (see the class comment); returns a function that stops listening.
   * @param {string} type
   * @param {(detail: any) => void} listener
   * @returns {() => void}
   */
  on(type, listener) {
    if (!this._listeners.has(type)) this._listeners.set(type, new Set());
    this._listeners.get(type).add(listener);
    return () => this._listeners.get(type)?.delete(listener);
  }

  /** Connects, and keeps reconnecting with backoff until {@link close}. */
  connect() {
    this._wanted = true;
    if (this._socket || this._retryTimer) return;
    this._attempt();
  }

  /** Closes the connection and stops reconnecting; pending requests fail. */
  close() {
    this._wanted = false;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    const socket = this._socket;
    this._socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
      socket.close();
    }
    this._failPending('the connection was closed');
    this._setState('closed');
  }

  /**
   * Sends one message as it is, e.g. a raw text typed by a developer.
   * @param {string | object} message a text, or an object sent as JSON
   */
  send(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    if (this._state !== 'open' || !this._socket) {
      throw new ConnectionError('not connected to the launcher');
    }
    this._socket.send(text);
    this._emit('sent', text);
  }

  // --- Settings ---

  /**
   * "getAllConfig": the settings. Every page's request gets the same answer.
   * @returns {Promise<LauncherConfig>}
   */
  async getAllConfig() {
    const reply = await this._request({ command: 'getAllConfig' }, 'getAllConfig');
    return {
      isClientFilesArchive: reply.isClientFilesArchive === true,
      autoStartLauncher: reply.autoStartLauncher === true,
      autoUpdateLauncher: reply.autoUpdateLauncher === true,
      downloadSpeedLimit: Number.isSafeInteger(reply.downloadSpeedLimit) ? Math.max(0, reply.downloadSpeedLimit) : 0,
      downloadSpeedLimitWhilePlaying: Number.isSafeInteger(reply.downloadSpeedLimitWhilePlaying)
        ? Math.max(0, reply.downloadSpeedLimitWhilePlaying) : 0,
      ...(typeof reply.gatewayUrl === 'string' ? { gatewayUrl: reply.gatewayUrl } : {}),
    };
  }

  /**
   * "setConfig": changes one setting. The launcher answers nothing and makes
   * the change on a task of its own, so settings asked at once may not show
   * it yet: ask {@link getAllConfig} a moment later. A speed limit takes a
   * whole number of KiB per second (0: none); anything else throws a
   * RangeError before anything is sent, as the launcher would refuse it.
   * @param {ConfigParam} param
   * @param {boolean | number} value
   */
  setConfig(param, value) {
    if (LIMIT_PARAMS.has(param)) {
      if (!Number.isSafeInteger(value) || value < 0 || value > 0xffffffff) {
        throw new RangeError(`${param} takes a whole number of KiB per second, not ${value}`);
      }
      this.send({ command: 'setConfig', param, value });
      return;
    }
    this.send({ command: 'setConfig', param, value: value === true });
  }

  /**
   * "rememberGateway": tells the launcher its release gateway; it checks for a
   * newer launcher at once and reports through "event" messages.
   * @param {string} release an absolute address; only scheme and host are kept
   */
  rememberGateway(release) {
    this.send({ command: 'rememberGateway', release });
  }

  /**
   * "getVersionLauncher": the launcher's version number.
   * @returns {Promise<number>}
   */
  async getVersionLauncher() {
    const reply = await this._request({ command: 'getVersionLauncher' }, 'getVersionLauncher');
    return Number(reply.version);
  }

  // --- Client folders ---

  /**
   * "getDirectory": the drives (no argument, "" or ".") or the sub-folders of
   * a folder. Matched by the folder it names, so only a page asking for the
   * same folder at the same time can take this answer. A folder that can't
   * be read gets no answer: the promise then fails with a {@link TimeoutError}.
   * @param {string} [dirname]
   * @returns {Promise<FolderReply>}
   */
  async getDirectory(dirname = '') {
    const drives = dirname === '' || dirname === '.' || dirname === '.\\';
    const reply = await this._request({ command: 'getDirectory', dirname }, 'directry',
      (r) => r.directory === (drives ? '' : dirname));
    return { directory: String(reply.directory ?? ''), folders: Array.isArray(reply.folders) ? reply.folders : null };
  }

  /**
   * "saveDirectoryClient": registers a client folder for a chronicle and
   * server; the newest registration becomes the group's default. Resolves
   * with `duplicate` true when the launcher said "Такая папка уже есть"
   * meanwhile (an error reply names no folder, so another page's duplicate
   * at the same moment reads the same), and with `refused` holding the
   * reply's reason when the launcher can't use the folder at all ("Эта папка
   * не может быть папкой клиента"), else null. The folder list follows as a
   * "getChronicleDirectory" message; ask {@link getPathDirectoryChronicle}.
   * @param {{chronicle: string, dir: string, domain?: string, serverID?: number}} folder
   * @returns {Promise<{duplicate: boolean, refused: string | null}>}
   */
  async saveDirectoryClient({ chronicle, dir, domain = '', serverID = 0 }) {
    let duplicate = false;
    const stop = this.on('error', (e) => { if (e.message === 'Такая папка уже есть') duplicate = true; });
    let reply;
    try {
      reply = await this._request({ command: 'saveDirectoryClient', chronicle, dir, domain, serverID },
        'saveDirectory');
    } finally {
      stop();
    }
    return { duplicate, refused: typeof reply.error === 'string' ? reply.error : null };
  }

  /**
   * "getPathDirectoryChronicle": the registered folders of a chronicle, newest
   * first. A list is matched by its folders' chronicle; an empty list (null
   * on the wire) names no chronicle, so it may be another page's.
   * @param {string} chronicle
   * @returns {Promise<ClientFolder[]>}
   */
  async getPathDirectoryChronicle(chronicle) {
    const reply = await this._request({ command: 'getPathDirectoryChronicle', chronicle },
      'getChronicleDirectory', (r) => listOf(r, chronicle) !== undefined);
    return listOf(reply, chronicle);
  }

  /**
   * "setDefaultServer": makes a folder the default of its chronicle, domain
   * and server. The launcher answers nothing and makes the change on a task
   * of its own, so a list asked at once may still show the old default: ask
   * again a moment later.
   * @param {{id: number, chronicle: string, domain?: string, serverID?: number}} folder
   */
  setDefaultServer({ id, chronicle, domain = '', serverID = 0 }) {
    this.send({ command: 'setDefaultServer', selectServerIdDefault: id, chronicle, domain, serverID });
  }

  /**
   * "removeClientDir": forgets a registered folder (its files stay); resolves
   * with the chronicle's list that follows.
   * @param {{id: number, chronicle: string}} folder
   * @returns {Promise<ClientFolder[]>}
   */
  async removeClientDir({ id, chronicle }) {
    const reply = await this._request({ command: 'removeClientDir', dir_id: id, chronicle },
      'getChronicleDirectory', (r) => listOf(r, chronicle) !== undefined);
    return listOf(reply, chronicle);
  }

  // --- Update ---

  /**
   * "start_client_update": brings a registered folder in line with a
   * published patch set. Progress comes as "status" and "event" messages
   * (see {@link updateProgress}); refusals and failures as "error" messages.
   * @param {{updateDirID: number, list: string, storage: string, enabled?: boolean,
   *   uid?: string, l2app?: string}} request list: the manifest's address;
   *   storage: the published files' base address
   */
  startClientUpdate({ updateDirID, list, storage, enabled, uid, l2app }) {
    const message = { command: 'start_client_update', updateDirID, list, storage };
    if (enabled !== undefined) message.enabled = enabled;
    if (uid !== undefined) message.uid = uid;
    if (l2app !== undefined) message.l2app = l2app;
    this.send(message);
  }

  /** "client_update_cancel": stops the run while it checks, downloads or is paused. */
  cancelClientUpdate() {
    this.send({ command: 'client_update_cancel' });
  }

  /**
   * "client_update_pause": pauses the run while it checks or downloads
   * (status 7, event "Загрузка приостановлена"); the partial files are kept.
   */
  pauseClientUpdate() {
    this.send({ command: 'client_update_pause' });
  }

  /** "client_update_resume": a paused run goes on (event "Загрузка продолжена"). */
  resumeClientUpdate() {
    this.send({ command: 'client_update_resume' });
  }

  /**
   * "getStatus": the run's status. Any "status" message answers it: the
   * launcher drops a status asked within 100 ms of another progress message,
   * and every status tells the same state.
   * @returns {Promise<StatusInfo>}
   */
  getStatus() {
    return this._request({ command: 'getStatus' }, 'status');
  }

  /**
   * "getEvents": every update event since the launcher started, oldest first.
   * The launcher answers nothing while it has none, so after `emptyAfter` ms
   * without an answer this resolves with an empty list.
   * @param {number} [emptyAfter] ms; 2000
   * @returns {Promise<{message: string, time: string}[]>}
   */
  async getEvents(emptyAfter = 2000) {
    try {
      const reply = await this._request({ command: 'getEvents' }, 'eventslog', undefined, emptyAfter);
      return Array.isArray(reply.events) ? reply.events.filter(isPlainObject) : [];
    } catch (error) {
      if (error instanceof TimeoutError) return [];
      throw error;
    }
  }

  // --- Patch set generator ---

  /**
   * "startGenerationArchive": publishes a client folder as a patch set into a
   * save folder. Both folders end with a separator, as {@link getDirectory}
   * gives them. Progress comes as "createProcessInfo" messages.
   * @param {{clientDirectory: string, saveArchiveDirectory: string}} request
   */
  startGenerationArchive({ clientDirectory, saveArchiveDirectory }) {
    this.send({ command: 'startGenerationArchive', clientDirectory, saveArchiveDirectory });
  }

  /** "stopGenerationArchive": the run publishes no further files and writes no manifest. */
  stopGenerationArchive() {
    this.send({ command: 'stopGenerationArchive' });
  }

  // --- Game ---

  /**
   * "startGame": starts a program of a registered folder with elevated rights.
   * Nothing is answered on success; a failure comes as an "error" message.
   * @param {{dir: number, application: string, args?: string}} request
   */
  startGame({ dir, application, args }) {
    const message = { command: 'startGame', dir, application };
    if (args !== undefined) message.args = args;
    this.send(message);
  }

  // --- The connection ---

  _emit(type, detail) {
    for (const listener of [...(this._listeners.get(type) ?? [])]) {
      try {
        listener(detail);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  _setState(state, blockedBy = null) {
    const previous = this._state;
    this._blockedBy = state === 'blocked' ? blockedBy : null;
    if (previous === state) return;
    this._state = state;
    this._emit('state', { state, previous, blockedBy: this._blockedBy });
  }

  // The local network permission's status object, or null where the browser
  // has none under any known name.
  _lookUpPermission() {
    if (!this._permissionLookup) {
      this._permissionLookup = (async () => {
        if (!this._permissions?.query) return null;
        for (const name of LOCAL_NETWORK_PERMISSIONS) {
          try {
            const status = await this._permissions.query({ name });
            status.addEventListener?.('change', () => this._permissionChanged());
            this._permission = status;
            return status;
          } catch {
            // not a name this browser knows
          }
        }
        return null;
      })();
    }
    return this._permissionLookup;
  }

  _permissionChanged() {
    // Granted while blocked: try again now rather than after the backoff.
    if (this._permission?.state === 'granted' && this._state === 'blocked' && this._wanted &&
        !this._socket) {
      clearTimeout(this._retryTimer);
      this._retryTimer = null;
      this._retryDelay = this.firstRetryDelay;
      this._attempt();
    }
  }

  _attempt() {
    this._retryTimer = null;
    if (!this._wanted) return;
    if (this._state !== 'blocked') this._setState('connecting');
    const started = Date.now();
    let opened = false;
    let socket;
    try {
      socket = new this._WebSocket(this.url);
    } catch {
      this._afterFailure(false, started);
      return;
    }
    this._socket = socket;
    socket.onopen = () => {
      opened = true;
      this._retryDelay = this.firstRetryDelay;
      this._setState('open');
    };
    socket.onmessage = (event) => this._received(event.data);
    socket.onclose = () => {
      if (this._socket !== socket) return;
      this._socket = null;
      this._failPending('the connection to the launcher closed');
      this._afterFailure(opened, started);
    };
  }

  async _afterFailure(wasOpen, started) {
    const immediate = Date.now() - started < IMMEDIATE_FAILURE_MS;
    let blockedBy = null;
    if (!wasOpen) {
      const permission = await this._lookUpPermission();
      if (permission) {
        if (permission.state === 'denied') blockedBy = 'permission';
      } else if (immediate && !isLoopbackOrigin(globalThis.location) &&
                 globalThis.location?.protocol === 'https:') {
        blockedBy = 'pattern';
      }
    }
    // A connect() or a granted permission may have started another attempt meanwhile.
    if (!this._wanted || this._socket || this._retryTimer) return;
    this._setState(blockedBy ? 'blocked' : 'closed', blockedBy);
    const delay = blockedBy ? this.maxRetryDelay : this._retryDelay;
    this._retryDelay = Math.min(this.maxRetryDelay, this._retryDelay * 2);
    // A little spread, so many pages don't knock at the same moment.
    this._retryTimer = setTimeout(() => this._attempt(), delay * (0.9 + Math.random() * 0.2));
  }

  _received(data) {
    if (typeof data !== 'string') {
      this._emit('invalid', data);
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      this._emit('invalid', data);
      return;
    }
    if (!isPlainObject(message) || typeof message.command !== 'string') {
      this._emit('invalid', data);
      return;
    }
    this._emit('message', message);
    const index = this._pending.findIndex((p) => p.command === message.command && p.match(message));
    if (index >= 0) {
      const [pending] = this._pending.splice(index, 1);
      clearTimeout(pending.timer);
      pending.resolve(message);
    }
    if (['status', 'event', 'createProcessInfo', 'error'].includes(message.command)) {
      this._emit(message.command, message);
    }
  }

  // Sends `message` and waits for the first broadcast with `command` that
  // `match` accepts; requests are answered in the order they were sent.
  _request(message, command, match = () => true, timeout = this.replyTimeout) {
    return new Promise((resolve, reject) => {
      const pending = { command, match, resolve, reject, timer: null };
      pending.timer = setTimeout(() => {
        this._pending = this._pending.filter((p) => p !== pending);
        reject(new TimeoutError(message.command));
      }, timeout);
      this._pending.push(pending);
      try {
        this.send(message);
      } catch (error) {
        clearTimeout(pending.timer);
        this._pending = this._pending.filter((p) => p !== pending);
        reject(error);
      }
    });
  }

  _failPending(why) {
    const pending = this._pending;
    this._pending = [];
    for (const p of pending) {
      clearTimeout(p.timer);
      p.reject(new ConnectionError(why));
    }
  }
}

// The folders of a folder-list reply when it is the list of `chronicle`:
// [] for an empty list (which names no chronicle), undefined for another's.
function listOf(reply, chronicle) {
  if (reply.clients === null || (Array.isArray(reply.clients) && reply.clients.length === 0)) return [];
  if (!Array.isArray(reply.clients)) return undefined;
  const folders = reply.clients.filter(isPlainObject);
  return folders.length > 0 && folders.every((f) => f.chronicle === chronicle) ? folders : undefined;
}
