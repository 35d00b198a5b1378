// The shell's frame as static markup, written into index.html when the
// console is built: the sidebar and the top bar exactly as Shell.vue renders
// them expanded, with an empty page. A small script in the page fills it in
// the stored language, theme and route and shows it once the engine has said
// that someone is signed in, so the frame paints with the page's style sheets
// instead of after the whole module graph; the shell takes its place when it
// mounts. A narrow window or a collapsed sidebar, a signed-out user, the
// sign-in page and an engine that cannot be reached never see it.
//
// Runs in the build (imported by vite.config.ts), never in the console.
import { h, type Component } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { Building2, ChevronDown, Monitor, Moon, PanelLeftClose, RefreshCw, Sun } from 'lucide-vue-next'
import en from '../i18n/en/index'
import zh from '../i18n/zh-CN/index'
import { navGroups } from './nav'
import { FRAME_ID } from './takeover'

export { FRAME_ID } from './takeover'

const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')

function lookup(bundle: Record<string, unknown>, key: string): string {
  let v: unknown = bundle
  for (const part of key.split('.')) v = v && typeof v === 'object' ? (v as Record<string, unknown>)[part] : undefined
  if (typeof v !== 'string') throw new Error(`frame: no message "${key}"`)
  return v
}

const icon = (c: Component, cls: string) => renderToString(h(c, { class: cls, 'aria-hidden': 'true' }))

// What the page's script needs: the messages of the frame in both
// languages, the titles of the routes, the classes that change.
export interface FrameData {
  messages: Record<'zh-CN' | 'en', Record<string, string>>
  documentTitles: Record<'zh-CN' | 'en', string>
  titles: Record<string, string>
  languages: Record<'zh-CN' | 'en', string>
  link: { on: string; off: string }
  theme: { on: string; off: string }
  badge: { demo: string; live: string }
  dot: { demo: string; live: string }
}

export async function frameMarkup(documentTitles: FrameData['documentTitles']): Promise<{ html: string; data: FrameData }> {
  const keys = new Set<string>(['app.name', 'app.console', 'app.demoMode', 'app.liveMode', 'theme.label', 'theme.system', 'theme.light', 'theme.dark', 'common.refresh', 'common.skipToContent', 'nav.apps', 'version.title'])
  const titles: Record<string, string> = {}
  for (const g of navGroups) {
    if (g.label) keys.add(g.label)
    for (const e of g.entries) {
      keys.add(e.key)
      titles[e.to] = e.key
    }
  }
  const messages = { 'zh-CN': {} as Record<string, string>, en: {} as Record<string, string> }
  for (const k of keys) {
    messages['zh-CN'][k] = lookup(zh as Record<string, unknown>, k)
    messages.en[k] = lookup(en as Record<string, unknown>, k)
  }
  const zhT = (k: string) => esc(messages['zh-CN'][k])
  const link = { on: 'bg-muted font-medium text-fg', off: 'text-fg-2 hover:bg-muted/70 hover:text-fg' }
  const theme = { on: 'bg-surface text-fg shadow-xs', off: 'text-fg-2 hover:text-fg' }
  const badge = {
    demo: 'border-amber-200 bg-amber-50 text-amber-700 dark:border-amber-900/70 dark:bg-amber-950/50 dark:text-amber-300',
    live: 'border-emerald-200 bg-emerald-50 text-emerald-700 dark:border-emerald-900/70 dark:bg-emerald-950/50 dark:text-emerald-300',
  }
  const dot = { demo: 'bg-amber-500', live: 'bg-emerald-500' }

  let nav = ''
  for (const g of navGroups) {
    if (g.label) nav += `<div class="px-2.5 pt-5 pb-1.5 text-[11px] font-medium tracking-[0.06em] text-fg-3 uppercase" data-k="${g.label}">${zhT(g.label)}</div>`
    for (const e of g.entries) {
      nav +=
        `<a href="#${e.to}" data-to="${e.to}" class="mb-0.5 flex h-9 items-center gap-2.5 rounded-lg text-[13px] transition-colors px-2.5 ${link.off}">` +
        (await icon(e.icon, 'size-4 shrink-0')) +
        `<span class="truncate" data-k="${e.key}">${zhT(e.key)}</span></a>`
    }
  }
  let themes = ''
  for (const [value, c] of [['system', Monitor], ['light', Sun], ['dark', Moon]] as const) {
    const k = `theme.${value}`
    themes +=
      `<button type="button" aria-pressed="false" title="${zhT(k)}" data-k-title="${k}" data-theme-choice="${value}" class="flex h-7 flex-1 items-center justify-center gap-1.5 rounded-md text-[11px] font-medium transition-colors ${theme.off}">` +
      (await icon(c, 'size-3.5 shrink-0')) +
      `<span class="truncate" data-k="${k}">${zhT(k)}</span></button>`
  }
  const chevron = await icon(ChevronDown, '-mr-0.5 size-3')

  const html =
    `<template id="${FRAME_ID}-template"><div id="${FRAME_ID}" inert>` +
    `<div class="flex min-h-dvh bg-canvas text-fg">` +
    `<a href="#main" class="fixed top-2 left-2 z-50 -translate-y-16 rounded-lg bg-accent px-3 py-2 text-[13px] font-medium text-accent-fg focus:translate-y-0" data-k="common.skipToContent">${zhT('common.skipToContent')}</a>` +
    `<aside data-testid="sidebar" data-collapsed="false" class="sticky top-0 flex h-dvh shrink-0 flex-col border-r border-line bg-surface/95 transition-[width] duration-200 ease-out w-[236px]">` +
    `<div class="drag-region h-12 shrink-0" aria-hidden="true"></div>` +
    `<button type="button" class="no-drag -mt-8 mb-3 flex items-center gap-2.5 px-[18px] text-left"><img src="/logo.svg" alt="" class="size-8 shrink-0 rounded-[9px] shadow-sm">` +
    `<span class="min-w-0 leading-tight"><span class="block truncate text-[14px] font-semibold tracking-tight" data-k="app.name">${zhT('app.name')}</span><span class="block truncate text-[11px] text-fg-3" data-k="app.console">${zhT('app.console')}</span></span></button>` +
    `<nav class="min-h-0 flex-1 overflow-y-auto px-3 pb-3" aria-label="${zhT('app.console')}" data-k-label="app.console">${nav}</nav>` +
    `<div class="shrink-0 border-t border-line px-3 py-3">` +
    `<div class="mb-2.5 flex items-center gap-2 px-1 text-xs text-fg-2" data-testid="sidebar-mode"><span class="size-1.5 rounded-full ${dot.demo}" aria-hidden="true" data-part="mode-dot"></span><span class="truncate" data-part="mode-text">${zhT('app.demoMode')}</span><span class="mono ml-auto text-[11px] text-fg-3" data-testid="engine-version">v—</span></div>` +
    `<div role="group" aria-label="${zhT('theme.label')}" data-k-label="theme.label" class="flex gap-0.5 rounded-lg border border-line bg-muted p-0.5 flex-row">${themes}</div>` +
    `</div></aside>` +
    `<div class="flex min-w-0 flex-1 flex-col">` +
    `<header class="drag-region sticky top-0 z-30 flex h-[52px] shrink-0 items-center justify-between gap-3 border-b border-line bg-surface/85 px-4 backdrop-blur lg:px-6">` +
    `<div class="no-drag flex min-w-0 items-center gap-2">` +
    `<button type="button" data-testid="collapse-toggle" class="grid size-8 shrink-0 place-items-center rounded-lg text-fg-2 transition-colors hover:bg-muted hover:text-fg" title="Collapse sidebar" aria-label="Collapse sidebar">${await icon(PanelLeftClose, 'size-4')}</button>` +
    `<div class="h-4 w-px shrink-0 bg-line" aria-hidden="true"></div>` +
    `<h1 class="truncate pl-1 text-[14px] font-semibold tracking-tight" data-testid="page-title"></h1></div>` +
    `<div class="no-drag flex shrink-0 items-center gap-2">` +
    `<div class="inline-flex"><button type="button" class="inline-flex items-center gap-0.5 rounded-full" data-testid="mode-badge"><span class="inline-flex h-5 items-center gap-1.5 rounded-full border px-2 text-[11px] font-medium whitespace-nowrap ${badge.demo}" data-part="badge"><span class="size-1.5 rounded-full ${dot.demo}" aria-hidden="true" data-part="badge-dot"></span>DEMO ${chevron}</span></button></div>` +
    `<div class="inline-flex" data-part="team" hidden><button type="button" data-testid="team-menu" class="inline-flex h-8 items-center gap-1.5 rounded-lg border border-line bg-surface px-2.5 text-[13px] text-fg-2 transition-colors hover:border-line-strong hover:text-fg">${await icon(Building2, 'size-3.5 shrink-0')}<span class="max-w-[140px] truncate" data-part="team-name"></span>${await icon(ChevronDown, 'size-3.5 shrink-0 text-fg-3')}</button></div>` +
    `<div class="w-[104px]"><button type="button" data-testid="language-select" aria-label="Language / 语言: 简体中文" aria-haspopup="listbox" aria-expanded="false" class="inline-flex w-full min-w-0 items-center justify-between gap-2 rounded-lg border border-line bg-surface px-3 text-left text-[13px] text-fg transition-colors hover:border-line-strong focus-visible:border-line-strong focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-ring disabled:cursor-not-allowed disabled:opacity-50 h-8"><span class="truncate" data-part="language">简体中文</span>${await icon(ChevronDown, 'size-4 shrink-0 text-fg-3 transition-transform')}</button></div>` +
    `<button type="button" data-testid="refresh" class="grid size-8 place-items-center rounded-lg text-fg-2 transition-colors hover:bg-muted hover:text-fg" title="${zhT('common.refresh')}" aria-label="${zhT('common.refresh')}" data-k-title="common.refresh" data-k-label="common.refresh">${await icon(RefreshCw, 'size-4')}</button>` +
    `<div class="inline-flex"><button type="button" data-testid="avatar" class="grid size-8 place-items-center rounded-full bg-accent text-[11px] font-semibold tracking-wide text-accent-fg transition-opacity hover:opacity-90" data-part="avatar"></button></div>` +
    `</div></header>` +
    `<main class="min-w-0 flex-1 p-4 outline-none lg:p-6"></main>` +
    `</div></div></div></template>`

  return {
    html,
    data: { messages, documentTitles, titles, languages: { 'zh-CN': '简体中文', en: 'English' }, link, theme, badge, dot },
  }
}

// The identity and health requests, started by the page's first script
// before its style sheets load, so their answers are on the way while the
// style sheets and the modules come in. The shell's own store asks again.
export function startFrameRequests(): void {
  try {
    const get = (path: string) =>
      fetch(path)
        .then((r) => (r.ok ? r.json() : null))
        .then((body) => (body && typeof body === 'object' ? body.data : null))
        .catch(() => null)
    ;(window as unknown as { __frameReplies?: Promise<unknown[]> }).__frameReplies = Promise.all([get('/api/identity'), get('/api/health')])
  } catch {
    // No frame: the shell paints when it mounts.
  }
}

// Fills the frame for the stored language, theme and the route in the
// address, and puts it into the page once the identity says someone is
// signed in. Anything it cannot be sure of leaves the frame out, and the
// shell paints when it mounts, as without a frame. `__frameShown` settles
// once the frame has been painted or left out: the app mounts after it, so
// the frame never goes without having been seen. `entry`, the app's module
// in a build, starts then. The modules it needs (`preloads`) are fetched
// once the frame has been laid out, or at once when there is no frame: the
// style sheet and the identity reply that the frame waits for have the
// connections to themselves, and the layout the main thread.
export function showFrame(d: FrameData, id: string, entry: string | null, preloads: string[] = []): void {
  const w = window as unknown as { __frameReplies?: Promise<unknown[]>; __frameShown?: Promise<void> }
  // Once settled, the app is on its way: a late answer puts no frame in.
  let settled = false
  let resolve: () => void = () => {}
  w.__frameShown = new Promise<void>((r) => (resolve = r))
  let fetching = false
  const fetchModules = () => {
    if (fetching) return
    fetching = true
    for (const href of preloads) {
      const link = document.createElement('link')
      link.rel = 'modulepreload'
      link.crossOrigin = ''
      link.href = href
      document.head.appendChild(link)
    }
  }
  const done = () => {
    settled = true
    fetchModules()
    resolve()
  }
  if (entry) {
    const start = entry
    void w.__frameShown.then(() => import(/* @vite-ignore */ start))
  }
  try {
    const template = document.getElementById(id + '-template') as HTMLTemplateElement | null
    const replies = w.__frameReplies
    if (!template || !replies) return done()
    const stored = (k: string) => {
      try {
        return window.localStorage.getItem(k)
      } catch {
        return null
      }
    }
    let path = (location.hash.slice(1) || '/').split('?')[0]
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1)
    if (!path.startsWith('/') || path === '/login' || path.startsWith('/login/')) return done()
    // The expanded sidebar only: narrow windows and a collapsed one wait for the shell.
    if (window.innerWidth < 1100 || stored('bc-collapsed') === '1') return done()
    let current = path
    let titleKey = d.titles[path]
    if (/^\/apps\/[^/]+$/.test(path)) {
      current = '/apps'
      titleKey = 'nav.apps'
    } else if (/^\/versions\/[^/]+$/.test(path)) {
      current = '/apps'
      titleKey = 'version.title'
    } else if (!titleKey) {
      // Any other path is sent to the overview.
      path = current = '/'
      titleKey = d.titles['/']
    }
    const locale = stored('bc-locale') === 'en' ? 'en' : 'zh-CN'
    const m = d.messages[locale]
    const pref = stored('color-scheme')
    const theme = pref === 'light' || pref === 'dark' ? pref : 'system'

    const frag = template.content.cloneNode(true) as DocumentFragment
    const all = (sel: string) => Array.from(frag.querySelectorAll<HTMLElement>(sel))
    const one = (sel: string) => frag.querySelector<HTMLElement>(sel)!
    const swap = (el: Element, off: string, on: string) => {
      for (const c of off.split(' ')) el.classList.remove(c)
      for (const c of on.split(' ')) el.classList.add(c)
    }
    for (const el of all('[data-k]')) el.textContent = m[el.dataset.k!]
    for (const el of all('[data-k-title]')) el.title = m[el.dataset.kTitle!]
    for (const el of all('[data-k-label]')) el.setAttribute('aria-label', m[el.dataset.kLabel!])
    for (const el of all('a[data-to]')) {
      // The overview's route is the shell's own, active under every page.
      if (el.dataset.to === '/') el.classList.add('router-link-active')
      if (el.dataset.to !== current) continue
      el.setAttribute('aria-current', 'page')
      swap(el, d.link.off, d.link.on)
      if (path === current) el.classList.add('router-link-active', 'router-link-exact-active')
    }
    for (const el of all('[data-theme-choice]')) {
      if (el.dataset.themeChoice !== theme) continue
      el.setAttribute('aria-pressed', 'true')
      swap(el, d.theme.off, d.theme.on)
    }
    one('[data-testid=page-title]').textContent = m[titleKey]
    one('[data-part=language]').textContent = d.languages[locale]
    one('[data-testid=language-select]').setAttribute('aria-label', 'Language / 语言: ' + d.languages[locale])
    document.documentElement.lang = locale
    document.title = d.documentTitles[locale]

    const fill = (r: unknown[]) => {
      const identity = r[0] as { account?: Record<string, string> | null; teams?: { name?: string }[]; mode?: string } | null
      const health = r[1] as { version?: string } | null
      const account = identity && identity.account
      // Signed out or no engine: no frame.
      if (settled || !template.isConnected || !account) return done()
      const demo = (identity.mode || 'demo') === 'demo'
      const teams = Array.isArray(identity.teams) ? identity.teams : []
      one('[data-part=mode-text]').textContent = m[demo ? 'app.demoMode' : 'app.liveMode']
      one('[data-testid=engine-version]').textContent = 'v' + ((health && health.version) || '—')
      if (!demo) {
        swap(one('[data-part=mode-dot]'), d.dot.demo, d.dot.live)
        swap(one('[data-part=badge-dot]'), d.dot.demo, d.dot.live)
        swap(one('[data-part=badge]'), d.badge.demo, d.badge.live)
        // The badge's text is the node after its dot.
        one('[data-part=badge]').childNodes[1].nodeValue = 'LIVE '
      }
      if (teams.length) {
        one('[data-part=team]').removeAttribute('hidden')
        one('[data-part=team-name]').textContent = account.team_name || (teams[0] && teams[0].name) || '—'
      } else one('[data-part=team]').remove()
      const label = account.display_name || account.apple_id || 'Account'
      const initials = Array.from(account.display_name || account.apple_id || 'VM').slice(0, 2).join('').toUpperCase()
      const avatar = one('[data-part=avatar]')
      avatar.textContent = initials
      avatar.title = label
      avatar.setAttribute('aria-label', initials + ' · ' + label)
      // Settled once the browser has put the frame on screen (where it
      // reports that), else in the task after the second frame that paints it.
      const title = one('[data-testid=page-title]')
      let watcher: PerformanceObserver | null = null
      try {
        if ((PerformanceObserver.supportedEntryTypes || []).includes('element')) {
          title.setAttribute('elementtiming', 'boot-frame')
          watcher = new PerformanceObserver((list) => {
            if (!list.getEntries().some((e) => (e as PerformanceEntry & { identifier?: string }).identifier === 'boot-frame')) return
            watcher!.disconnect()
            setTimeout(resolve)
          })
          watcher.observe({ type: 'element', buffered: true })
        }
      } catch {
        watcher = null
      }
      template.parentNode!.insertBefore(frag, template)
      // In the task after the frame that lays the frame out: started with
      // it, their download and compiling delay its paint.
      requestAnimationFrame(() => setTimeout(fetchModules))
      const later = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve)))
      if (watcher) setTimeout(later, 500)
      else later()
    }
    replies.then(fill).catch(done)
    // An engine that is slow to answer does not hold the app back.
    setTimeout(done, 3000)
  } catch {
    done()
  }
}
