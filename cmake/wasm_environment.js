// Emscripten gives a program an environment of its own; a test under node
// reads node's, as it would natively (Q4M_SWEEP_STRIDE, the locale).
Module["preRun"] = Module["preRun"] || [];
Module["preRun"].push(function () {
    Object.assign(ENV, process.env);
});
