// The peer of the broadcast benchmark: a plain Node WebSocket server (Debian's
// node-ws) that answers every message with one broadcast of the same reply the
// launcher sends, to every connected client.
const path = require('path');
const WebSocket = require(process.env.NODE_WS || '/usr/share/nodejs/ws');
const port = Number(process.argv[2] || 17590);
const reply = JSON.stringify({command: 'error', message: 'Вы прислали пустую команду'});
const server = new WebSocket.Server({host: '127.0.0.1', port, path: '/ws'});
server.on('connection', (socket) => {
  socket.on('message', () => {
    for (const client of server.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(reply);
    }
  });
});
server.on('listening', () => console.log('listening'));
