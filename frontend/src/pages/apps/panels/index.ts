// The app page's panels by tab. Each is loaded on its tab's first visit, so
// the page's first frame carries none of them.
import { defineAsyncComponent, type Component } from 'vue'
import { moduleLoadFailed } from '@/lib/moduleLoad'

// A panel whose module fails to load reports it as a page would: the
// engine-down view when the engine is gone, else the error toast.
function panel(load: () => Promise<{ default: Component }>): Component {
  return defineAsyncComponent({
    loader: load,
    onError(e, _retry, fail) {
      void moduleLoadFailed(e)
      fail()
    },
  })
}

export const APP_PANELS: Record<string, Component> = {
  builds: panel(() => import('./BuildsPanel.vue')),
  info: panel(() => import('./InfoPanel.vue')),
  iap: panel(() => import('./IapPanel.vue')),
  pricing: panel(() => import('./PricingPanel.vue')),
  privacy: panel(() => import('./PrivacyPanel.vue')),
  testflight: panel(() => import('./TestFlightPanel.vue')),
  gamecenter: panel(() => import('./GameCenterPanel.vue')),
  marketing: panel(() => import('./MarketingPanel.vue')),
  assets: panel(() => import('./AssetsPanel.vue')),
  reviews: panel(() => import('./ReviewsPanel.vue')),
}
