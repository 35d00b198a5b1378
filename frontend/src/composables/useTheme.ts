// The console's theme: light, dark or the system's, stored under
// "color-scheme", applied to the root class and the color-scheme meta, and
// kept in step with the system and with other windows of the console.
import { computed, ref } from 'vue'
import { THEME_KEY, readStored, writeStored } from '@/lib/storage'

export type ThemePreference = 'system' | 'light' | 'dark'
export type Theme = 'light' | 'dark'

const preference = ref<ThemePreference>('system')
const osTheme = ref<Theme>('light')
const resolvedTheme = computed<Theme>(() => (preference.value === 'system' ? osTheme.value : preference.value))
let installed = false

function readPreference(): ThemePreference {
  const v = readStored(THEME_KEY)
  return v === 'light' || v === 'dark' ? v : 'system'
}

function darkQuery(): MediaQueryList | null {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
  } catch {
    return null
  }
}

export function applyTheme(): void {
  let meta = document.querySelector('meta[name="color-scheme"]')
  if (!meta) {
    meta = document.createElement('meta')
    meta.setAttribute('name', 'color-scheme')
    document.head.appendChild(meta)
  }
  meta.setAttribute('content', preference.value === 'system' ? 'light dark' : preference.value)
  document.documentElement.classList.toggle('dark', resolvedTheme.value === 'dark')
}

function install(): void {
  installed = true
  preference.value = readPreference()
  const mq = darkQuery()
  osTheme.value = mq?.matches ? 'dark' : 'light'
  mq?.addEventListener?.('change', (ev) => {
    osTheme.value = ev.matches ? 'dark' : 'light'
    applyTheme()
  })
  window.addEventListener('storage', (ev) => {
    // A null key is a cleared store.
    if (ev.key !== null && ev.key !== THEME_KEY) return
    preference.value = readPreference()
    applyTheme()
  })
  applyTheme()
}

export function setTheme(value: string): void {
  if (value === 'light' || value === 'dark') {
    writeStored(THEME_KEY, value)
    preference.value = value
  } else {
    writeStored(THEME_KEY, null)
    preference.value = 'system'
  }
  applyTheme()
}

export function useTheme() {
  if (!installed) install()
  return { preference, osTheme, resolvedTheme, setTheme }
}
