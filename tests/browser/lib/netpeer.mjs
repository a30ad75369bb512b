// Two ends of a tunnel test, run inside lab namespaces with `ip netns exec`:
//
//   node netpeer.mjs device HOST PORT   a fake device: greets each connection with GREETING and
//                                       answers every byte in upper case; prints "listening"
//   node netpeer.mjs client PORT N      connects to 127.0.0.1:PORT, waits for the greeting, sends
//                                       N lower-case letters, reads them back, prints one JSON
//                                       line {"greeting","sent","back","same"} and exits
import net from 'node:net';

export const GREETING = 'device-hello\n';

const [mode, ...args] = process.argv.slice(2);

if (mode === 'device') {
  const [host, port] = args;
  const srv = net.createServer((c) => {
    c.on('error', () => {});
    c.write(GREETING);
    c.on('data', (d) => c.write(d.toString('latin1').toUpperCase(), 'latin1'));
    c.on('end', () => c.end());
  });
  srv.listen(Number(port), host, () => console.log('listening'));
} else if (mode === 'client') {
  const [port, n] = [Number(args[0]), Number(args[1])];
  let payload = '';
  for (let i = 0; i < n; i++) payload += String.fromCharCode(97 + (i % 26));
  let got = '';
  let sent = false;
  const c = net.connect(port, '127.0.0.1');
  const finish = (extra) => {
    const greeting = got.slice(0, GREETING.length);
    const back = got.slice(GREETING.length);
    console.log(JSON.stringify({ greeting, sent: n, back: back.length, same: back === payload.toUpperCase(), ...extra }));
    c.destroy();
    process.exit(0);
  };
  c.setTimeout(15000, () => finish({ error: 'timeout' }));
  c.on('error', (e) => finish({ error: e.message }));
  c.on('close', () => finish({ error: 'closed early' }));
  c.on('data', (d) => {
    got += d.toString('latin1');
    if (!sent && got.length >= GREETING.length) {
      sent = true;
      c.write(payload, 'latin1');
    }
    if (got.length >= GREETING.length + n) finish({});
  });
} else {
  console.error('usage: netpeer.mjs device HOST PORT | client PORT N');
  process.exit(2);
}
