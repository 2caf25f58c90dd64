// What the browser tests share: the launcher under test, started once the
// port is free, and headless Chromium.
//
// LAUNCHER_BINARY names the launcher to start (LAUNCHER_UNDER_TEST overrides
// it; a Launcher.exe runs under Wine). CHROMIUM overrides the browser found on
// PATH.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PORT = 17580;
const STARTED_LINE = 'Лаунчер запущен';
// Other launcher tests may hold the port; they are waited for, never stopped.
const PORT_WAIT_MS = 240000;

const binary = process.env.LAUNCHER_UNDER_TEST || process.env.LAUNCHER_BINARY;
const underWine = Boolean(binary) && binary.endsWith('.exe');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: PORT });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function findOnPath(name) {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(folder, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// The launcher process, with its output kept in `scratch`. A native launcher
// gets a home and data folder there; a Launcher.exe keeps its data in the
// Wine prefix's user folder.
class Launcher {
  constructor(scratch) {
    this.scratch = scratch;
    this.outputFile = path.join(scratch, 'launcher-output.txt');
    this.child = null;
  }

  output() {
    try {
      return fs.readFileSync(this.outputFile, 'utf8');
    } catch {
      return '';
    }
  }

  spawn() {
    const out = fs.openSync(this.outputFile, 'w');
    const env = { ...process.env };
    let command = binary;
    let args = [];
    if (underWine) {
      command = path.join(__dirname, '..', '..', 'scripts', 'wine-run');
      args = [binary];
    } else {
      Object.assign(env, {
        HOME: path.join(this.scratch, 'home'),
        XDG_DATA_HOME: path.join(this.scratch, 'data'),
        XDG_CONFIG_HOME: path.join(this.scratch, 'config'),
      });
    }
    const child = spawn(command, args, { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    child.running = true;
    child.exited.then(() => { child.running = false; });
    return child;
  }

  // Starts the launcher once the port is free. The start line comes right
  // before it takes the port, and a launcher that finds the port taken ends
  // at once; so ours serves when it is still running shortly after that line
  // with the port open. Otherwise someone else got there first: wait again.
  async start() {
    const deadline = Date.now() + PORT_WAIT_MS;
    const startMs = underWine ? 60000 : 15000;
    const settleMs = underWine ? 2000 : 300;
    while (Date.now() < deadline) {
      while (await portOpen()) {
        if (Date.now() > deadline) throw new Error(`port ${PORT} stayed busy`);
        await sleep(200);
      }
      const child = this.spawn();
      this.child = child;
      const startDeadline = Date.now() + startMs;
      while (child.running && Date.now() < startDeadline &&
             !(this.output().includes(STARTED_LINE) && (await portOpen()))) {
        await sleep(20);
      }
      await sleep(settleMs);
      if (child.running && this.output().includes(STARTED_LINE) && (await portOpen())) return;
      if (child.running) {
        const seen = this.output();
        await this.stop();
        throw new Error(`the launcher did not start serving:\n${seen}`);
      }
    }
    throw new Error(`port ${PORT} stayed busy`);
  }

  async stop() {
    const child = this.child;
    if (child && child.running) {
      child.kill('SIGKILL');
      await child.exited;
    }
    for (let i = 0; i < 100 && (await portOpen()); ++i) await sleep(50);
  }

  // Should the run end early, the launcher must not outlive it holding the port.
  killOnExit() {
    process.on('exit', () => {
      if (this.child && this.child.running) this.child.kill('SIGKILL');
    });
  }
}

// Headless Chromium: Debian's package, or CHROMIUM.
async function launchChromium() {
  const executablePath = process.env.CHROMIUM || findOnPath('chromium');
  if (!executablePath) throw new Error('chromium is not on PATH');
  return chromium.launch({
    executablePath,
    headless: true, // Playwright adds --headless and --no-sandbox
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

module.exports = { PORT, PORT_WAIT_MS, binary, underWine, sleep, Launcher, launchChromium };
