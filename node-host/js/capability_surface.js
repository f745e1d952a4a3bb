// The capability surface's factory, as the installer of the boot source
// calls it. This host does not build a surface over the bindings yet: the
// factory answers an object whose installInto leaves `process` unchanged.
globalThis.__QUELVO_CAPABILITY_SURFACE = {
  createCapabilitySurface: function (options) {
    void options;
    return { installInto: function (proc) { void proc; } };
  }
};
