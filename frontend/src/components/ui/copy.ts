// Copies a text to the clipboard: the clipboard interface first, then the
// browser's copy command on an off-screen field. True when it got there.
export async function copyText(text: string): Promise<boolean> {
  if (!text) return false
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text)
      return true
    }
  } catch {
    // Refused (no focus, no permission): try the old way.
  }
  try {
    const field = document.createElement('textarea')
    field.value = text
    field.readOnly = true
    field.style.position = 'fixed'
    field.style.left = '-9999px'
    field.style.top = '0'
    document.body.appendChild(field)
    field.select()
    let ok = false
    try {
      ok = document.execCommand('copy')
    } finally {
      field.remove()
    }
    return ok
  } catch {
    return false
  }
}
