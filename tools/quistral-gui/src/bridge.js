// The page's only way to the native side. The shell injects `ipc_bridge` at document start; it is
// looked up on each call so that a page opened without it fails call by call (each failure is
// logged by its caller) instead of at load.
export const bridge = {
    invoke(command, args = {}) {
        return Promise.resolve().then(() => window.ipc_bridge.invoke(command, args));
    },
    listen(event, handler) {
        return Promise.resolve().then(() => window.ipc_bridge.listen(event, handler));
    },
};

export async function openTradingView(symbol) {
    try {
        await bridge.invoke('open_tradingview', { symbol });
    } catch (error) {
        console.error('Failed to open TradingView:', error);
    }
}
