// A fleet of nodes for the console at scale: an inventory of units that a fresh vpndeck seeds its
// store from, and the same units created on the memory agent, so that the agent reports every
// node live as a host running them would. Unit i is sstp<City><nnnn>.service on
// gw<nnnn>.<city>.example.net with the subnet 10.<i/250>.<i%250>.0/24; the ten cities take turns,
// so a search for a city finds a tenth of the fleet.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export const CITIES = ['Riga', 'Kazan', 'Oslo', 'Porto', 'Tartu', 'Minsk', 'Lyon', 'Brno', 'Turku', 'Gent'];

export function fleetUnit(i) {
  const city = CITIES[i % CITIES.length];
  const n = String(Math.floor(i / CITIES.length)).padStart(4, '0');
  return {
    service_name: `sstp${city}${n}.service`, host: `gw${n}.${city.toLowerCase()}.example.net`,
    systemd_state: 'active', enabled_state: 'enabled', route_network: `10.${Math.floor(i / 250)}.${i % 250}.0/24`,
    monitor_route_matches_unit: true, dns_ok: true, tcp443: 'ok',
  };
}

// One command to hostkeep over its socket; gives the command's answer.
function agentCommand(socket, agent, command, payload) {
  const body = JSON.stringify({ request_id: 'fleet', payload });
  return new Promise((resolve, reject) => {
    const req = http.request({
      socketPath: socket, agent, method: 'POST', path: '/agent/v1/commands/' + command,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${command}: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Creates each listed node's unit on the agent, a few at a time over kept-alive connections.
async function makeLive(socket, nodes) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  let next = 0;
  const worker = async () => {
    while (next < nodes.length) {
      const n = nodes[next++];
      await agentCommand(socket, agent, 'create-node', {
        node_id: n.id, unit_name: n.systemd_unit_name, unit_render: '[Unit]\n', route: { remote_subnet: n.remote_subnet },
      });
    }
  };
  try {
    await Promise.all(Array.from({ length: 8 }, worker));
  } finally {
    agent.destroy();
  }
}

// A vpndeck named `name` on `system`'s agent over a store seeded with `count` nodes, all of
// which the agent reports live; the tunnel watch is off, so that nothing but the test changes
// the nodes. Gives the vpndeck's address.
export async function startFleet(system, name, count, env = {}) {
  const inventory = path.join(system.dir, name + '-inventory.json');
  fs.writeFileSync(inventory, JSON.stringify({ services: Array.from({ length: count }, (_, i) => fleetUnit(i)) }));
  const base = await system.startPanel(name, Object.assign({ VPNDECK_DISCOVERY_JSON: inventory, VPNDECK_WATCH: 'off' }, env));
  const listed = await (await fetch(base + '/api/v1/nodes')).json();
  if (!listed.data || listed.data.length !== count) throw new Error(`${name} seeded ${listed.data && listed.data.length} of ${count} nodes`);
  await makeLive(system.socket, listed.data);
  return base;
}
