// A bare HTTP server that answers every request with the time.
require('http').createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/plain' });
  res.end(new Date().toISOString() + '\n');
}).listen(process.env.PORT || 8080);
