// The symbol list of the sidebar with its search field.
import { byId } from './dom.js';
import { subscribe, Topic } from './store.js';

export function attach() {
    subscribe(Topic.ListCleared, () => {
        byId('symbol-search-input').value = '';
    });
}
