// The revision the front end was built from; staging writes the real one over this.
export const BUILD_LABEL = "0000000";
