// Starts the cors-anywhere relay peer on 127.0.0.1 and the port given as the first
// argument, with its library defaults (no header required, no rate limit).
'use strict';
const port = Number(process.argv[2]);
require('cors-anywhere')
  .createServer({})
  .listen(port, '127.0.0.1', () => console.log(`cors-anywhere listening on 127.0.0.1:${port}`));
