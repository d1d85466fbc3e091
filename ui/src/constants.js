// Constants the views share.
export { PRODUCT_NAME } from "./catalogue.js";

// The application picture of the sign-in and ask views.
export const APP_ICON_URL = "/assets/128x128-B_l18ovi.png";

// Whether this build can open the system's page of a permission. This desktop keeps no per-app
// privacy settings (the microphone counts as allowed), so no control offers to open one.
export const PERMISSION_PAGES = false;

// What this desktop always allows, known before any answer of the native side: with no consent
// store the microphone is granted, so the first run's first paint says so (the first answer of
// `permission_states` can take seconds on a busy computer).
export const ALWAYS_GRANTED = Object.freeze({ microphone: "granted" });

// The website path of one meeting, for `open_website`.
export const meetingPath = (meetingId) => `/meetings/${meetingId}`;

// The title the server gives a meeting that had none: shown as the program's own "Untitled
// meeting" in the UI language, never the server's English word beside it.
export const SERVER_DEFAULT_TITLE = "Meeting";
