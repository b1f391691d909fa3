// The Argon2 driver of the login page: loads the Argon2 engine (the reference implementation
// compiled to WebAssembly) on the first sign-in, derives the password text from the typed
// password and hands it to login().
var global = typeof window !== "undefined" ? window : this;

// The salt is the user name followed by this suffix; the daemon's own password check uses the
// same one, written in here when the daemon is built.
var WEB_SALT_SUFFIX = "@@WEB_SALT_SUFFIX@@";

function getArg() {
  var user = document.getElementById("username").value;
  return {
    type: 2, // Argon2id
    version: 0x13,
    time: 3,
    mem: 4096, // KiB
    parallelism: 1,
    hashLen: 32,
    pass: document.getElementById("password").value || "password",
    salt: user + WEB_SALT_SUFFIX
  };
}

function now() {
  return global.performance && performance.now ? performance.now() : Date.now();
}

function calc(step) {
  return function (e) {
    if (e && e.preventDefault) e.preventDefault();
    try {
      step();
    } catch (err) {
      log("Error: " + err);
    }
  };
}

function calcWasm() {
  calcBinaryen("native-wasm");
}

function calcBinaryen(method) {
  if (!global.WebAssembly) {
    log("Your browser doesn't support WebAssembly, please try it in Chrome Canary or Firefox Nightly with WASM flag enabled");
    return;
  }
  if (global.Module && global.Module.wasmJSMethod === method && global.Module._argon2_hash) {
    log("Calculating hash...");
    setTimeout(calcHash, 10);
    return;
  }
  var mem = getArg().mem;
  var initialMemory = Math.min(Math.max(Math.ceil(mem * 1024 / 65536), 256) + 256, 32767);
  log("Loading the Argon2 engine (" + method + "), " + initialMemory + " memory pages");
  var wasmMemory = new WebAssembly.Memory({ initial: initialMemory, maximum: 32767 });
  global.Module = {
    print: log,
    printErr: log,
    setStatus: log,
    wasmJSMethod: method,
    wasmBinaryFile: "static/argon2/argon2.wasm",
    locateFile: function (path) { return "static/argon2/" + path; },
    wasmMemory: wasmMemory,
    buffer: wasmMemory.buffer,
    TOTAL_MEMORY: initialMemory * 65536
  };
  var start = now();
  var xhr = new XMLHttpRequest();
  xhr.open("GET", "static/argon2/argon2.wasm", true);
  xhr.responseType = "arraybuffer";
  xhr.onload = function () {
    global.Module.wasmBinary = xhr.response;
    global.Module.postRun = calcHash;
    loadScript("static/argon2/argon2.js", function () {
      log("Engine loaded in " + Math.round(now() - start) + "ms");
    }, function () {
      log("Error loading script");
    });
  };
  xhr.onerror = function () {
    log("Error loading wasm");
  };
  xhr.send(null);
}

// Copies the UTF-8 bytes of a text (or the given bytes) into the engine's memory.
function allocateArray(value) {
  var bytes = typeof value === "string" ? new TextEncoder().encode(value) : value;
  return Module.allocate(bytes, "i8", Module.ALLOC_NORMAL);
}

function calcHash() {
  var arg = getArg();
  if (!Module._argon2_hash) {
    log("Error: the Argon2 engine is not loaded");
    return;
  }
  log("Deriving...");
  var start = now();
  var pwdBytes = new TextEncoder().encode(arg.pass);
  var saltBytes = new TextEncoder().encode(arg.salt);
  var pwd = allocateArray(pwdBytes);
  var salt = allocateArray(saltBytes);
  var hash = allocateArray(new Uint8Array(arg.hashLen));
  var encodedLen = 512;
  var encoded = allocateArray(new Uint8Array(encodedLen));
  var text = null;
  try {
    var res = Module._argon2_hash(arg.time, arg.mem, arg.parallelism, pwd, pwdBytes.length,
      salt, saltBytes.length, hash, arg.hashLen, encoded, encodedLen, arg.type, arg.version);
    if (res === 0) {
      var hex = "";
      for (var i = encoded; Module.HEAPU8[i] !== 0; i++) {
        hex += ("0" + Module.HEAPU8[i].toString(16)).slice(-2);
      }
      text = hex + "00";
      log("Derived in " + Math.round(now() - start) + "ms");
    } else {
      log("Error: " + res + ": " + Module.UTF8ToString(Module._argon2_error_message(res)));
    }
  } catch (e) {
    log("Error: " + e);
  } finally {
    Module._free(pwd);
    Module._free(salt);
    Module._free(hash);
    Module._free(encoded);
  }
  if (text !== null) login(text);
}
