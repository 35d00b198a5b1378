// The app page's panels by tab. Each is loaded on its tab's first visit, so
// the page's first frame carries none of them.
import { defineAsyncComponent, type Component } from 'vue'

export const APP_PANELS: Record<string, Component> = {
  builds: defineAsyncComponent(() => import('./BuildsPanel.vue')),
  info: defineAsyncComponent(() => import('./InfoPanel.vue')),
  iap: defineAsyncComponent(() => import('./IapPanel.vue')),
  pricing: defineAsyncComponent(() => import('./PricingPanel.vue')),
  privacy: defineAsyncComponent(() => import('./PrivacyPanel.vue')),
  testflight: defineAsyncComponent(() => import('./TestFlightPanel.vue')),
  gamecenter: defineAsyncComponent(() => import('./GameCenterPanel.vue')),
  marketing: defineAsyncComponent(() => import('./MarketingPanel.vue')),
  assets: defineAsyncComponent(() => import('./AssetsPanel.vue')),
  reviews: defineAsyncComponent(() => import('./ReviewsPanel.vue')),
}
