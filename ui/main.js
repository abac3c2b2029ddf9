"use strict";

// Placeholder until the real page arrives: shows that the script ran under the page's policy.
document.addEventListener("DOMContentLoaded", () => {
  const status = document.getElementById("status");
  if (status) {
    status.dataset.ready = "true";
  }
});
