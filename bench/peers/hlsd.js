// Starts the HLS proxy peer (`hlsd`) with its own options, listening on the loopback
// address only: it binds every interface by itself, so its server's listen is narrowed.
'use strict';
const http = require('http');

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (port, _host, ...rest) {
  return listen.call(this, port, '127.0.0.1', ...rest);
};

require('@warren-bank/hls-proxy/hls-proxy/bin/hlsd.js');
