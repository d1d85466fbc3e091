// Stand-in front end: shows which window it is in and asks the native side one question, so
// the whole path from page to native and back is in use until the real views arrive.
const bridge = window.velmor;

const label = document.getElementById("label");
const answer = document.getElementById("answer");

if (!bridge) {
  label.textContent = "Velmor";
  answer.textContent = "no native bridge";
} else {
  label.textContent = bridge.label;
  bridge
    .invoke("macos_major")
    .then((value) => {
      answer.textContent = `macos_major answered ${JSON.stringify(value)}`;
      document.body.dataset.ready = "1";
    })
    .catch((error) => {
      answer.textContent = `macos_major failed: ${JSON.stringify(error)}`;
      console.error("macos_major failed");
    });
}
