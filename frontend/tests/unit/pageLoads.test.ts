import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { NavigationFailureType, RouterView, createMemoryHistory, createRouter, isNavigationFailure, type Router } from 'vue-router'

vi.mock('@/components/ui/toast', () => import('./pages/toastMock'))
import { toastError } from './pages/toastMock'
import { installPageLoads, page, prefetchPage } from '@/router'
import { engineRecoveries } from '@/lib/recovery'

// A page module under the test's control: it settles when the test says so,
// as a module namespace or as the browser's failed-import error.
function deferredModule(text: string) {
  let settle!: (ok: boolean) => void
  const load = vi.fn(
    () =>
      new Promise<any>((resolve, reject) => {
        const module = { [Symbol.toStringTag]: 'Module', default: defineComponent({ render: () => h('p', { class: 'page' }, text) }) }
        settle = (ok) => (ok ? resolve(module) : reject(new TypeError(`Failed to fetch dynamically imported module: ${text}`)))
      }),
  )
  return { load, settle: (ok: boolean) => settle(ok) }
}

const Frame = defineComponent({ render: () => h('div', [h('nav', 'sidebar'), h(RouterView)]) })

function setup(unreachable?: () => Promise<boolean>) {
  const a = deferredModule('page a')
  const b = deferredModule('page b')
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/', component: Frame, children: [{ path: 'a', component: page(a.load) }, { path: 'b', component: page(b.load) }] }],
  })
  installPageLoads(router, unreachable)
  return { router, a, b }
}

// The app's top outlet over the router.
const view = (router: Router) => mount(defineComponent({ render: () => h(RouterView) }), { global: { plugins: [router] } })

// Lets the router's guard chain and the renders after it run.
const flush = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0))
  await nextTick()
}

afterEach(() => vi.clearAllMocks())

describe('page modules', () => {
  it('the first navigation shows the frame before the page module arrives, then the page', async () => {
    const { router, a } = setup()
    prefetchPage(router, '/a')
    expect(a.load).toHaveBeenCalledTimes(1)
    await router.push('/a')
    const w = view(router)
    await flush()
    expect(w.text()).toBe('sidebar')
    a.settle(true)
    await flush()
    expect(w.find('.page').text()).toBe('page a')
    // The prefetch and the page share one load.
    expect(a.load).toHaveBeenCalledTimes(1)
  })

  it('a later navigation waits for its module, keeping the current page until then', async () => {
    const { router, a, b } = setup()
    await router.push('/a')
    const w = view(router)
    a.settle(true)
    await flush()
    const going = router.push('/b')
    await flush()
    expect(router.currentRoute.value.path).toBe('/a')
    expect(w.find('.page').text()).toBe('page a')
    b.settle(true)
    await going
    await flush()
    expect(router.currentRoute.value.path).toBe('/b')
    expect(w.find('.page').text()).toBe('page b')
  })

  it('a module that fails to load says why once, leaves the current page, and is fetched again next time', async () => {
    const { router, b } = setup()
    await router.push('/a')
    const going = router.push('/b')
    await flush()
    b.settle(false)
    expect(isNavigationFailure(await going, NavigationFailureType.aborted)).toBe(true)
    expect(router.currentRoute.value.path).toBe('/a')
    expect(toastError).toHaveBeenCalledTimes(1)
    expect(String((toastError.mock.calls[0][0] as Error).message)).toContain('page b')
    const again = router.push('/b')
    await flush()
    expect(b.load).toHaveBeenCalledTimes(2)
    b.settle(true)
    await again
    expect(router.currentRoute.value.path).toBe('/b')
  })

  it('a first page whose module fails leaves the frame standing with one toast', async () => {
    const { router, a } = setup()
    prefetchPage(router, '/a')
    await router.push('/a')
    a.settle(false)
    await flush()
    // The page itself asks once more when it mounts, and reports that try.
    const w = view(router)
    await flush()
    a.settle(false)
    await flush()
    expect(w.text()).toBe('sidebar')
    expect(a.load).toHaveBeenCalledTimes(2)
    expect(toastError).toHaveBeenCalledTimes(1)
  })

  it('a module that fails while the engine is out of reach keeps the current page, without a toast', async () => {
    const { router, a, b } = setup(async () => true)
    await router.push('/a')
    const w = view(router)
    a.settle(true)
    await flush()
    const going = router.push('/b')
    await flush()
    b.settle(false)
    expect(isNavigationFailure(await going, NavigationFailureType.aborted)).toBe(true)
    // The page with what was typed in it stays under the engine-down view.
    expect(router.currentRoute.value.path).toBe('/a')
    expect(w.find('.page').text()).toBe('page a')
    expect(toastError).not.toHaveBeenCalled()
  })

  it('a page left waiting for its module fetches it again once the engine is back', async () => {
    const { router, a } = setup(async () => true)
    await router.push('/a')
    const w = view(router)
    await flush()
    a.settle(false)
    await flush()
    expect(w.text()).toBe('sidebar')
    engineRecoveries.value++
    await flush()
    expect(a.load).toHaveBeenCalledTimes(2)
    a.settle(true)
    await flush()
    expect(w.find('.page').text()).toBe('page a')
  })
})
