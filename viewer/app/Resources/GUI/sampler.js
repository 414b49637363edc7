// The sampler page: lists the machine's processes and the threads of the chosen one, starts
// a sampling session on the chosen threads, and shows the running session's statistics.
'use strict';

let processes = [];
let chosenProcess = null;

function $(id) { return document.getElementById(id); }

async function getJSON(path) {
  const response = await fetch(path, { cache: 'no-store' });
  if (!response.ok)
    throw new Error(path + ': ' + response.status + ' ' + (await response.text()));
  return response.json();
}

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function showProcesses() {
  const filter = $('filter').value.trim().toLowerCase();
  const body = $('processes').tBodies[0];
  body.replaceChildren();
  for (const p of processes) {
    if (filter && !String(p.name).toLowerCase().includes(filter) && !String(p.pid).includes(filter))
      continue;
    const row = document.createElement('tr');
    row.className = 'process' + (p.inapt ? ' inapt' : '') + (p.pid === chosenProcess ? ' selected' : '');
    row.dataset.pid = p.pid;
    cell(row, p.pid);
    cell(row, p.name);
    cell(row, Number(p.cpu).toFixed(1) + ' %');
    row.addEventListener('click', () => chooseProcess(p.pid));
    body.appendChild(row);
  }
}

async function loadProcesses() {
  try {
    processes = await getJSON('/processes');
    processes.sort((a, b) => (b.cpu - a.cpu) || (a.pid - b.pid));
    showProcesses();
  } catch (error) {
    $('message').textContent = error.message;
  }
}

async function chooseProcess(pid) {
  chosenProcess = pid;
  showProcesses();
  const body = $('threads').tBodies[0];
  body.replaceChildren();
  $('start').disabled = true;
  try {
    const threads = await getJSON('/processes/' + pid + '/threads');
    for (const t of threads) {
      const row = document.createElement('tr');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.dataset.tid = t.tid;
      row.appendChild(document.createElement('td')).appendChild(box);
      cell(row, t.tid);
      cell(row, t.name);
      cell(row, Number(t.cpu).toFixed(1) + ' %');
      cell(row, t.location);
      body.appendChild(row);
    }
    $('start').disabled = threads.length === 0;
  } catch (error) {
    $('message').textContent = error.message;
  }
}

async function startSession() {
  const threadIDs = [...document.querySelectorAll('#threads input:checked')].map((box) => Number(box.dataset.tid));
  const request = {
    pid: chosenProcess,
    threadIDs: threadIDs,
    foldRecursions: $('fold').checked,
    sampleRateHz: Number($('rate').value),
  };
  const response = await fetch('/session', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(request),
  });
  $('message').textContent = response.ok ? '' : await response.text();
}

async function pollSession() {
  try {
    const stats = await getJSON('/session');
    const list = $('stats');
    list.replaceChildren();
    const entries = stats.active
      ? [['Active', 'yes'], ['Up time', Number(stats.uptime).toFixed(1) + ' s'],
         ['Samples', stats.numSamples], ['Threads', stats.numThreads]]
      : [['Active', 'no']];
    for (const [name, value] of entries) {
      list.appendChild(document.createElement('dt')).textContent = name;
      list.appendChild(document.createElement('dd')).textContent = value;
    }
    $('status').textContent = stats.active ? 'Sampling' : '';
  } catch (error) {
    $('status').textContent = 'Viewer not reachable';
  }
}

async function start() {
  try {
    const info = await getJSON('/appinfo');
    $('title').textContent = info.name + ' ' + info.version + ' Sampler';
    document.title = info.name + ' Sampler';
  } catch (error) {
    $('message').textContent = error.message;
  }
  $('filter').addEventListener('input', showProcesses);
  $('start').addEventListener('click', startSession);
  await loadProcesses();
  await pollSession();
  setInterval(pollSession, 1000);
}

start();
