// Times sequential round trips in 20 batches of 100 and reports the median
// of the batches' means in microseconds and how many round trips failed:
// "/result?<us>&failed=<n>" to the benchmark's listener. `send(done, fail)`
// makes one round trip and calls one of the two when it is back.
function timeRoundTrips(send) {
  var batches = 20, perBatch = 100, made = 0, failed = 0, start = 0, means = [];
  function next() {
    if (made > 0 && made % perBatch === 0) {
      var now = performance.now();
      means.push((now - start) * 1000 / perBatch);
      start = now;
      if (means.length === batches) {
        means.sort(function (a, b) { return a - b; });
        fetch("http://127.0.0.1:9090/result?" + means[batches >> 1].toFixed(1) +
              "&failed=" + failed, {mode: "no-cors"});
        return;
      }
    }
    ++made;
    send(next, function () { ++failed; next(); });
  }
  setTimeout(function () { start = performance.now(); next(); }, 300);
}
