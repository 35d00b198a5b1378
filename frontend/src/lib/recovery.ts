// Raised each time the console finds the engine again after it was away:
// what failed to load meanwhile (a page's or a panel's module) tries again.
import { ref } from 'vue'

export const engineRecoveries = ref(0)
