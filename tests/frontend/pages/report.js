// Test pages tell the test what they saw through its reporter on 127.0.0.1:9090.
function report(text) {
  fetch("http://127.0.0.1:9090/report?" + encodeURIComponent(text), {mode: "no-cors"});
}
