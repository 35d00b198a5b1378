import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent } from 'vue'
import type { RouteRecordRaw } from 'vue-router'
import { installGuard, routes as appRoutes } from '@/router'

// The console's routes with stand-in pages: the guard is under test, not the
// loading of page modules.
const Stub = defineComponent({ render: () => null })
function stubbed(list: RouteRecordRaw[]): RouteRecordRaw[] {
  return list.map((r) => {
    const copy: any = { ...r }
    if ('component' in copy) copy.component = Stub
    if (copy.children) copy.children = stubbed(copy.children)
    return copy
  })
}
const routes = stubbed(appRoutes)
import { useAppStore } from '@/stores/app'

function json(data: unknown, status = 200) {
  return new Response(JSON.stringify({ data }), { status })
}

describe('identity load and the sign-in guard', () => {
  let calls: string[]
  let release: () => void
  beforeEach(() => {
    setActivePinia(createPinia())
    calls = []
    const gate = new Promise<void>((r) => (release = r))
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        calls.push(url)
        await gate
        if (url === '/api/identity') return json({ account: { id: 'acct_1', team_name: 'T' }, teams: [{ id: 't', name: 'N' }], mode: 'live' })
        if (url === '/api/health') return json({ status: 'ok', mode: 'live', version: '20261202', uptime_seconds: 3 })
        return new Response('404 page not found\n', { status: 404 })
      }),
    )
  })
  afterEach(() => vi.unstubAllGlobals())

  function router() {
    const r = createRouter({ history: createMemoryHistory(), routes })
    installGuard(r)
    return r
  }

  it('two guards running at once send one identity and one health request', async () => {
    const a = router()
    const b = router()
    const both = Promise.all([a.push('/certs'), b.push('/apps')])
    await Promise.resolve()
    release()
    await both
    expect(calls.sort()).toEqual(['/api/health', '/api/identity'])
    const app = useAppStore()
    expect(app.account?.id).toBe('acct_1')
    expect(app.mode).toBe('live')
    expect(app.health?.version).toBe('20261202')
    expect(app.loaded).toBe(true)
    expect(a.currentRoute.value.fullPath).toBe('/certs')
    // Loaded: later guards cost nothing.
    await a.push('/profiles')
    expect(calls.length).toBe(2)
  })

  it('a forced load is not shared', async () => {
    const app = useAppStore()
    const first = app.loadIdentity()
    const forced = app.loadIdentity(true)
    release()
    await Promise.all([first, forced])
    expect(calls.filter((c) => c === '/api/identity').length).toBe(2)
  })
})

describe('the guard without an account', () => {
  beforeEach(() => setActivePinia(createPinia()))
  afterEach(() => vi.unstubAllGlobals())

  it.each([
    ['an engine without the route', () => new Response('404 page not found\n', { status: 404 })],
    ['an HTML error page', () => new Response('<html>502</html>', { status: 502 })],
    ['no account', () => json({ account: null, teams: null, mode: 'demo' })],
    ['an error reply', () => Promise.resolve(new Response('{"message":"boom"}', { status: 500 }))],
  ])('sends /certs to the sign-in page with %s', async (_, answer) => {
    vi.stubGlobal('fetch', vi.fn(async () => answer()))
    const r = createRouter({ history: createMemoryHistory(), routes })
    installGuard(r)
    await r.push('/certs?x=1')
    expect(r.currentRoute.value.name).toBe('login')
    expect(r.currentRoute.value.query.redirect).toBe('/certs?x=1')
    const app = useAppStore()
    expect(app.account).toBeNull()
  })

  it('stays on the page and marks the engine unreachable when nothing answers, and asks again on the next load', async () => {
    const fetch = vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')))
    vi.stubGlobal('fetch', fetch)
    const r = createRouter({ history: createMemoryHistory(), routes })
    installGuard(r)
    await r.push('/certs')
    expect(r.currentRoute.value.path).toBe('/certs')
    const app = useAppStore()
    expect(app.engineDown).toBe(true)
    expect(app.loaded).toBe(false)
    await app.loadIdentity()
    expect(fetch.mock.calls.length).toBe(4)
  })

  it('sends an unknown path to the overview', async () => {
    vi.stubGlobal('fetch', vi.fn(async (url: string) => (url === '/api/identity' ? json({ account: { id: 'a' }, teams: [], mode: 'demo' }) : json({}))))
    const r = createRouter({ history: createMemoryHistory(), routes })
    installGuard(r)
    await r.push('/no/such/page')
    expect(r.currentRoute.value.name).toBe('dashboard')
  })
})

describe('app store actions', () => {
  beforeEach(() => setActivePinia(createPinia()))
  afterEach(() => {
    vi.unstubAllGlobals()
    localStorage.clear()
  })

  it('sign-out clears the state even when the request fails, then passes the failure on', async () => {
    const sent: RequestInit[] = []
    vi.stubGlobal('fetch', vi.fn(async (_u: string, init: RequestInit) => (sent.push(init), new Response('{"message":"boom"}', { status: 500 }))))
    const app = useAppStore()
    app.account = { id: 'a' }
    app.teams = [{ id: 't' }]
    app.loaded = true
    await expect(app.logout()).rejects.toThrow('boom')
    expect(app.account).toBeNull()
    expect(app.teams).toEqual([])
    expect(app.loaded).toBe(false)
    expect(sent[0].body).toBe('{}')
  })

  it('toggleCollapsed stores the choice', () => {
    const app = useAppStore()
    app.toggleCollapsed()
    expect(app.collapsed).toBe(true)
    expect(localStorage.getItem('bc-collapsed')).toBe('1')
    app.toggleCollapsed(false)
    expect(localStorage.getItem('bc-collapsed')).toBe('0')
  })

  it('teamName falls back to the first team, then a dash', () => {
    const app = useAppStore()
    expect(app.teamName).toBe('—')
    app.teams = [{ id: 't', name: 'First' }]
    expect(app.teamName).toBe('First')
    app.account = { id: 'a', team_name: 'Mine' }
    expect(app.teamName).toBe('Mine')
  })
})
