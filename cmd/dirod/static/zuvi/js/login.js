// The login page: the form derives the password text (argon2/calc.js), then login() asks the
// daemon for a token with a fresh device name and opens the gallery.
var startTime = Date.now();

function leftPad(value, length) {
  var s = String(value);
  while (s.length < length) s = "0" + s;
  return s;
}

function log(msg) {
  var secs = ((Date.now() - startTime) / 1000).toFixed(3);
  console.log("[" + leftPad(secs, 6) + "] " + msg);
}

function clearLog() {}

function loadScript(src, onload, onerror) {
  var el = document.createElement("script");
  el.src = src;
  el.onload = onload;
  el.onerror = onerror;
  document.body.appendChild(el);
}

function uuidv4() {
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  var hex = "";
  for (var i = 0; i < 16; i++) {
    hex += ("0" + bytes[i].toString(16)).slice(-2);
    if (i === 3 || i === 5 || i === 7 || i === 9) hex += "-";
  }
  return hex;
}

function login(password) {
  var username = document.getElementById("username").value;
  var auth;
  try {
    auth = "Basic " + btoa(username + ":" + password + ":web" + uuidv4());
  } catch (e) {
    log("Error: the user name cannot be sent");
    return;
  }
  $.ajaxSetup({ headers: { Authorization: auth } });
  log("Signing in...");
  $.ajax({
    url: CONFIG.getLoginUrl(),
    type: "GET",
    dataType: "json",
    success: function (data) {
      sessionStorage.setItem("userid", String(data.Userid));
      sessionStorage.setItem("token", data.Token);
      sessionStorage.setItem("username", username);
      window.location.href = "/gallery";
    },
    error: function (xhr, status, err) {
      alert(polyglot.t("LoginError"));
      console.log(err, xhr.status, xhr);
    }
  });
}

$(function () {
  $("#login-form").on("submit", function (e) {
    e.preventDefault();
  });
  $("#submit").on("click", calc(calcWasm));
});
