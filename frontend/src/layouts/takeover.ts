// The static frame of the shell (see frame.ts) leaves the page once the app
// has rendered its own: the shell removes it in the task that mounts it, so
// no frame goes by without one of the two; any other first page (sign-in,
// the engine unreachable) removes it when the first navigation is done.
export const FRAME_ID = 'boot-frame'

export function dropFrame(): void {
  document.getElementById(FRAME_ID)?.remove()
  document.getElementById(FRAME_ID + '-template')?.remove()
}
