// The last layer of the boot source: takes the boot data that the prelude
// planted, so nothing of it stays reachable from the global object, and runs
// the bundle's entry script (process.argv[1]) as the main module.
;(function () {
  'use strict';
  delete globalThis.__QUELVO_BOOTSTRAP_DATA;
  var Module = require('module');
  var path = require('path');
  var entry = path.resolve(process.argv[1]);
  process.argv[1] = entry;
  Module._load(entry, null, true);
})();
