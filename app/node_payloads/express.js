// A small Express application with one route.
const express = require('express');
const app = express();
app.get('/', (req, res) => res.json({ ok: true, at: Date.now() }));
app.listen(process.env.PORT || 8080);
