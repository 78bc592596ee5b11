"use strict";
(async function () {
  const api = window.__reelbinder;
  const about = document.getElementById("about");
  const library = document.getElementById("library");
  try {
    const info = await api.invoke("app_info");
    document.getElementById("product").textContent = info.name;
    about.textContent = "Version " + info.version + " · " + info.platform;
  } catch (error) {
    about.textContent = String(error);
  }
  try {
    const answer = await api.invoke("library_info");
    library.textContent =
      answer && typeof answer === "object" && "root" in answer ? String(answer.root) : JSON.stringify(answer);
  } catch (error) {
    library.textContent = String(error);
  }
})();
