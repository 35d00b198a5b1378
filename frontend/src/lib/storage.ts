// Local storage that never throws: a browser that refuses storage (privacy
// mode, a sandboxed frame) behaves as if nothing were stored.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key)
    else window.localStorage.setItem(key, value)
  } catch {
    // Nothing to do: the choice lasts for this page only.
  }
}

export const LOCALE_KEY = 'bc-locale'
export const THEME_KEY = 'color-scheme'
export const COLLAPSED_KEY = 'bc-collapsed'

// English for any stored language but Chinese; Chinese when storage cannot
// be read at all (the default language).
export function isEnglish(): boolean {
  let v: string | null
  try {
    v = window.localStorage.getItem(LOCALE_KEY)
  } catch {
    return false
  }
  return v !== null && v !== 'zh-CN'
}
