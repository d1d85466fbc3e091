// Constants the views share.
export { PRODUCT_NAME } from "./catalogue.js";

// The application picture of the sign-in and ask views.
export const APP_ICON_URL = "/assets/128x128-B_l18ovi.png";

// Whether this build can open the system's page of a permission. This desktop keeps no per-app
// privacy settings (the microphone counts as allowed), so no control offers to open one.
export const PERMISSION_PAGES = false;

// The website path of one meeting, for `open_website`.
export const meetingPath = (meetingId) => `/meetings/${meetingId}`;
