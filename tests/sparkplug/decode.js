// Decodes Sparkplug B payload files with the reference JavaScript decoder and
// prints one JSON array, one element per file, in argument order. Long
// integers (timestamps, seq, aliases) are printed as decimal numbers so the
// C++ test compares them as integers. Exit 1 names the file that failed.
'use strict';
const fs = require('fs');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

function plain(value) {
  if (value === null || value === undefined) return value;
  if (typeof value === 'object' && typeof value.toNumber === 'function' &&
      typeof value.high === 'number') {
    return value.toString();
  }
  if (Buffer.isBuffer(value) || value instanceof Uint8Array) {
    return Buffer.from(value).toString('hex');
  }
  if (Array.isArray(value)) return value.map(plain);
  if (typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) out[key] = plain(value[key]);
    return out;
  }
  return value;
}

const decoded = [];
for (const file of process.argv.slice(2)) {
  try {
    decoded.push(plain(sparkplug.decodePayload(fs.readFileSync(file))));
  } catch (error) {
    process.stderr.write(`decode.js: ${file}: ${error.message}\n`);
    process.exit(1);
  }
}
process.stdout.write(JSON.stringify(decoded) + '\n');
