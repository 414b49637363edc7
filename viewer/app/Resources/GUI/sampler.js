// The sampler page: lists the machine's processes and the threads of the chosen one, starts
// a sampling session on the chosen threads (on the whole process, threads started later
// included, when every thread is ticked), and shows the running session's statistics.
// The lists refresh every 2 s; the choice of process, of threads and the filter stay. While
// the pointer is over the process list its order holds still, so that a click hits the row
// the user aimed at; the list is sorted again when the pointer leaves.
'use strict';

// The viewer hands the page its server's key in the address's fragment, which the browser
// never sends; the routes want it back in a header.
const key = new URLSearchParams(location.hash.slice(1)).get('key') || '';
const refreshMilliseconds = 2000;
// CPU use is measured between two readings: the first reading of a list is taken again soon.
const firstMeasureMilliseconds = 500;

// A process's CPU use comes as a share of the whole machine; shown as percent of one core.
let hardwareThreads = 1;
let processes = [];
let processesMeasured = false;
let chosenProcess = null;
let threads = [];
let threadsMeasured = false;
// Whether each thread of the chosen process is ticked, by thread identifier.
const ticked = new Map();
// Whether the pointer is over the process list, whose order then holds.
let pointerOverProcesses = false;

function $(id) { return document.getElementById(id); }

function send(path, options = {}) {
  const headers = Object.assign({ 'X-Sampler-Key': key }, options.headers || {});
  return fetch(path, Object.assign({ cache: 'no-store' }, options, { headers: headers }));
}

async function getJSON(path) {
  const response = await send(path);
  if (!response.ok)
    throw new Error(path + ': ' + response.status + ' ' + (await response.text()));
  return response.json();
}

function percent(share, measured) {
  return measured ? (Number(share) * 100).toFixed(1) + ' %' : '…';
}

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function sortProcesses() {
  processes.sort((a, b) => (b.cpu - a.cpu) || (a.pid - b.pid));
}

// A new list in the order of the one shown: known processes where they were, new ones after.
function keepOrder(list) {
  const place = new Map(processes.map((p, index) => [p.pid, index]));
  const known = list.filter((p) => place.has(p.pid)).sort((a, b) => place.get(a.pid) - place.get(b.pid));
  return known.concat(list.filter((p) => !place.has(p.pid)));
}

function isShown(p, filter) {
  return !filter || String(p.name).toLowerCase().includes(filter) || String(p.pid).includes(filter);
}

// Forgets the chosen process and its threads: Start then has nothing to act on.
function clearChoice() {
  chosenProcess = null;
  threads = [];
  threadsMeasured = false;
  ticked.clear();
  showThreads();
}

function showProcesses() {
  const filter = $('filter').value.trim().toLowerCase();
  // A chosen process that is no longer shown (filtered out, or ended) is no longer chosen.
  if (chosenProcess !== null && !processes.some((p) => p.pid === chosenProcess && isShown(p, filter)))
    clearChoice();
  const body = $('processes').tBodies[0];
  const rows = [];
  for (const p of processes) {
    if (!isShown(p, filter))
      continue;
    const row = document.createElement('tr');
    row.className = 'process' + (p.inapt ? ' inapt' : '') + (p.pid === chosenProcess ? ' selected' : '');
    row.dataset.pid = p.pid;
    cell(row, p.pid);
    cell(row, p.name);
    cell(row, percent(Number(p.cpu) * hardwareThreads, processesMeasured)).className = 'cpu';
    // Chosen when pressed: the row under the pointer then is the one meant.
    row.addEventListener('mousedown', (event) => { if (event.button === 0) chooseProcess(p.pid); });
    row.addEventListener('click', () => chooseProcess(p.pid));
    rows.push(row);
  }
  body.replaceChildren(...rows);
}

function showThreads() {
  const body = $('threads').tBodies[0];
  const rows = [];
  for (const t of threads) {
    const row = document.createElement('tr');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = ticked.get(t.tid) !== false;
    box.dataset.tid = t.tid;
    box.addEventListener('change', () => {
      ticked.set(t.tid, box.checked);
      showScope();
    });
    row.appendChild(document.createElement('td')).appendChild(box);
    cell(row, t.tid);
    cell(row, t.name);
    cell(row, percent(t.cpu, threadsMeasured)).className = 'cpu';
    cell(row, t.location);
    rows.push(row);
  }
  body.replaceChildren(...rows);
  showScope();
}

// The threads a session would sample: every one when all are ticked, which the library
// follows as threads start and end; otherwise only those ticked, never one started later.
function sessionThreadIDs() {
  const boxes = [...document.querySelectorAll('#threads input')];
  if (boxes.every((box) => box.checked))
    return [];
  return boxes.filter((box) => box.checked).map((box) => Number(box.dataset.tid));
}

// Says what Start would sample, and enables it only when that is something.
function showScope() {
  const boxes = [...document.querySelectorAll('#threads input')];
  const numTicked = boxes.filter((box) => box.checked).length;
  $('start').disabled = chosenProcess === null || threads.length === 0 || numTicked === 0;
  let scope = '';
  if (chosenProcess !== null && threads.length > 0) {
    scope = numTicked === boxes.length
      ? 'Every thread is sampled, also those started later.'
      : numTicked === 0 ? 'No thread is ticked.'
      : 'Only the ' + numTicked + ' ticked threads are sampled; threads started later are not.';
    scope += ' Child processes are not sampled.';
  }
  $('scope').textContent = scope;
}

let loadingProcesses = false;
async function loadProcesses() {
  if (loadingProcesses)
    return;
  loadingProcesses = true;
  try {
    const list = await getJSON('/processes');
    // The list before this one was the first measurement of the CPU use.
    processesMeasured = processes.length > 0 || processesMeasured;
    processes = pointerOverProcesses ? keepOrder(list) : list;
    if (!pointerOverProcesses)
      sortProcesses();
    showProcesses();
  } catch (error) {
    $('message').textContent = error.message;
  } finally {
    loadingProcesses = false;
  }
}

let loadingThreads = false;
async function loadThreads() {
  const pid = chosenProcess;
  if (pid === null || loadingThreads)
    return;
  loadingThreads = true;
  try {
    const list = await getJSON('/processes/' + pid + '/threads');
    if (pid === chosenProcess) {
      threadsMeasured = threadsMeasured || threads.length > 0;
      threads = list;
      showThreads();
    }
  } catch (error) {
    $('message').textContent = error.message;
  } finally {
    loadingThreads = false;
  }
}

async function chooseProcess(pid) {
  if (pid === chosenProcess)
    return;
  chosenProcess = pid;
  threads = [];
  threadsMeasured = false;
  ticked.clear();
  showProcesses();
  showThreads();
  await loadThreads();
  setTimeout(loadThreads, firstMeasureMilliseconds);
}

async function startSession() {
  if (chosenProcess === null)
    return;
  const request = {
    pid: chosenProcess,
    threadIDs: sessionThreadIDs(),
    foldRecursions: $('fold').checked,
    sampleRateHz: Number($('rate').value),
  };
  const response = await send('/session', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(request),
  });
  $('message').textContent = response.ok ? '' : await response.text();
}

// The way a session samples; of one by the kernel's perf events, also how many threads it
// has to stop all the same, and why, and how often it stopped threads all the same.
function sampledBy(stats) {
  if (stats.sampledBy !== 'perfEvents')
    return 'stopping each thread (ptrace)';
  let text = 'the kernel\'s perf events' + (stats.numStops > 0 ? '' : ' (threads run on)');
  if (stats.numThreadsByStops > 0)
    text += '; ' + stats.numThreadsByStops + ' of ' + stats.numThreads + ' threads by stopping' +
      (stats.stopsCause ? ' (' + stats.stopsCause + ')' : '');
  if (stats.numStops > 0)
    text += '; threads stopped ' + stats.numStops + ' times';
  return text;
}

async function pollSession() {
  try {
    const stats = await getJSON('/session');
    const list = $('stats');
    list.replaceChildren();
    const entries = stats.active
      ? [['Active', 'yes'], ['Up time', Number(stats.uptime).toFixed(1) + ' s'],
         ['Samples', stats.numSamples], ['Threads', stats.numThreads],
         ['Samples per second', stats.achievedRateHz + ' of ' + stats.sampleRateHz],
         ['Sampled by', sampledBy(stats)]]
      : [['Active', 'no']];
    // A session that another program's tracing pauses says why.
    if (stats.active && stats.paused)
      entries.push(['Paused', stats.paused]);
    if (stats.active && stats.stopped)
      entries.push(['Stopped', stats.stopped]);
    // Threads whose stop didn't come in time (they wait for a CPU) have no stack in the
    // newest samples until a later pass takes it.
    if (stats.active && stats.numThreadsAwaitingStop > 0)
      entries.push(['Awaiting a stop', stats.numThreadsAwaitingStop + ' of ' + stats.numThreads +
        ' threads, left to a later pass']);
    for (const [name, value] of entries) {
      list.appendChild(document.createElement('dt')).textContent = name;
      list.appendChild(document.createElement('dd')).textContent = value;
    }
    $('status').textContent = stats.active ? (stats.stopped ? 'Stopped' : stats.paused ? 'Paused' : 'Sampling') : '';
  } catch (error) {
    $('status').textContent = 'Viewer not reachable';
  }
}

async function refresh() {
  await loadProcesses();
  await loadThreads();
}

async function start() {
  try {
    const info = await getJSON('/appinfo');
    $('title').textContent = info.name + ' ' + info.version + ' Sampler';
    document.title = info.name + ' Sampler';
    hardwareThreads = Math.max(1, Number(info.hardwareThreads) || 1);
  } catch (error) {
    $('message').textContent = error.message;
  }
  $('filter').addEventListener('input', showProcesses);
  const processList = $('processes').closest('.list');
  processList.addEventListener('mouseenter', () => { pointerOverProcesses = true; });
  processList.addEventListener('mouseleave', () => {
    pointerOverProcesses = false;
    sortProcesses();
    showProcesses();
  });
  $('start').addEventListener('click', startSession);
  await loadProcesses();
  setTimeout(loadProcesses, firstMeasureMilliseconds);
  setInterval(refresh, refreshMilliseconds);
  await pollSession();
  setInterval(pollSession, 1000);
}

start();
